/*
 * LogCapture, while it exists, turns logging on at every severity and adds a synchronous Boost.Log
 * sink. The sink's backend appends each formatted message to a list guarded by a mutex, and Lines,
 * Texts and Contains read a copy of that list. The formatter writes only the message text, so each
 * line holds whatever severity and thread prefix the logging layer put into the message. The
 * destructor removes the sink and turns logging off, whatever the setting was before.
 */
#pragma once
// Captures the text of every log-file record ("[Severity] [Thread: n] text")
// written while it exists, from any thread.
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace bm::test {

class LogCapture {
 public:
  LogCapture() {
    quvo::logging::SetLoggingEnabled(true);
    quvo::logging::SetMinimumSeverity(quvo::logging::All);
    backend_ = boost::make_shared<Backend>();
    sink_ = boost::make_shared<Sink>(backend_);
    sink_->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogCapture() {
    boost::log::core::get()->remove_sink(sink_);
    quvo::logging::SetLoggingEnabled(false);
  }
  std::vector<std::string> Lines() { return backend_->Lines(); }
  // The texts of the records with that severity name ("Warning", ...), the
  // prefix of severity and thread removed.
  std::vector<std::string> Texts(const std::string& severity) {
    std::vector<std::string> out;
    const std::string head = "[" + severity + "] ";
    for (auto& line : Lines()) {
      // rfind at position 0 is a prefix test. For example, "[Warning] [Thread: 3] disk full" with
      // "Warning" yields "disk full".
      if (line.rfind(head, 0) != 0) continue;
      // Finds the end of the thread tag that follows the severity. Lines without one are dropped.
      size_t close = line.find("] ", head.size());
      if (close != std::string::npos) out.push_back(line.substr(close + 2));
    }
    return out;
  }
  bool Contains(const std::string& part) {
    for (auto& line : Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  class Backend : public boost::log::sinks::basic_formatted_sink_backend<char> {
   public:
    // Called on whichever thread logs; the mutex also guards against Lines reading at the same
    // time from the test thread.
    void consume(const boost::log::record_view&, const string_type& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(text);
    }
    std::vector<std::string> Lines() {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }

   private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;
  boost::shared_ptr<Backend> backend_;
  boost::shared_ptr<Sink> sink_;
};

}  // namespace bm::test
