#pragma once
// Captures the text of every log-file record ("[Severity] [Thread: n] text",
// FILLOG records included) written while it exists, from any thread. Turns
// logging on at the given minimum and restores the previous state after.
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"
#include "tests/support/test_support.h"

namespace bm::test {

class LogCapture {
 public:
  explicit LogCapture(quvo::logging::severity minimum = quvo::logging::All)
      : previousMinimum_(quvo::logging::MinimumSeverity()), previousEnabled_(quvo::logging::IsLoggingEnabled()) {
    backend_ = boost::make_shared<Backend>();
    sink_ = boost::make_shared<Sink>(backend_);
    sink_->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
    boost::log::core::get()->add_sink(sink_);
    quvo::logging::SetMinimumSeverity(minimum);
    quvo::logging::SetLoggingEnabled(true);
  }
  ~LogCapture() {
    quvo::logging::SetLoggingEnabled(previousEnabled_);
    quvo::logging::SetMinimumSeverity(previousMinimum_);
    boost::log::core::get()->remove_sink(sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() { return backend_->Lines(); }

  // The texts of the records with that severity name ("Warning", ...), the
  // prefix of severity and thread removed.
  std::vector<std::string> Texts(const std::string& severity) {
    std::vector<std::string> out;
    const std::string head = "[" + severity + "] ";
    for (auto& line : Lines()) {
      if (line.rfind(head, 0) != 0) continue;
      size_t close = line.find("] ", head.size());
      if (close != std::string::npos) out.push_back(line.substr(close + 2));
    }
    return out;
  }

  // Number of records that contain text.
  size_t Count(const std::string& text) {
    auto lines = Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  bool Contains(const std::string& text) { return Count(text) > 0; }

  // Number of records whose text is exactly text (after the record's prefix).
  size_t CountExact(const std::string& text) {
    auto lines = Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0 &&
             (line.size() == text.size() || line[line.size() - text.size() - 1] == ' ');
    }));
  }

  // Waits until a record containing text was written.
  bool WaitFor(const std::string& text) { return bm::test::WaitFor([&] { return Contains(text); }); }

 private:
  class Backend
      : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
   public:
    void consume(const boost::log::record_view&, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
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

  quvo::logging::severity previousMinimum_;
  bool previousEnabled_;
  boost::shared_ptr<Backend> backend_;
  boost::shared_ptr<Sink> sink_;
};

}  // namespace bm::test
