/*
 * Registers a Boost.Log sink whose formatter keeps only each record's message, then lowers the
 * minimum severity to Debug and turns logging on so records reach it. The synchronous frontend
 * hands every formatted line to the backend, which stores it under its own mutex. Count scans
 * those lines from the test thread. The destructor turns logging off, puts back the saved minimum
 * severity and detaches the sink.
 */
#pragma once
// Collects the text of every log-file record (FILLOG ones included) while it
// exists.
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace quvo::mixer::test {

class LogCapture {
 public:
  LogCapture() {
    backend_ = boost::make_shared<Backend>();
    sink_ = boost::make_shared<Sink>(backend_);
    sink_->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
    boost::log::core::get()->add_sink(sink_);
    previousMinimum_ = logging::MinimumSeverity();
    logging::SetMinimumSeverity(logging::Debug);
    logging::SetLoggingEnabled(true);
  }
  ~LogCapture() {
    logging::SetLoggingEnabled(false);
    logging::SetMinimumSeverity(previousMinimum_);
    boost::log::core::get()->remove_sink(sink_);
  }
  size_t Count(const std::string& text) { return backend_->Count(text); }

 private:
  class Backend
      : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
   public:
    void consume(const boost::log::record_view&, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    }
    size_t Count(const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t count = 0;
      // A line counts once however often the text occurs in it: lines "ab ab" and "b" with text
      // "ab" give 1.
      for (const auto& line : lines_) count += line.find(text) != std::string::npos;
      return count;
    }

   private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;
  boost::shared_ptr<Backend> backend_;
  boost::shared_ptr<Sink> sink_;
  logging::severity previousMinimum_;
};

}  // namespace quvo::mixer::test
