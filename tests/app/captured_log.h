#pragma once
// Captures the text of every log record written while it exists (file-only
// records included), with logging switched on.
#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging.h"

namespace bm::test {

class CapturedLog {
 public:
  CapturedLog() {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&stream_, boost::null_deleter()));
    backend->auto_flush(true);
    sink_ = boost::make_shared<Sink>(backend);
    sink_->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
    boost::log::core::get()->add_sink(sink_);
    quvo::logging::SetLoggingEnabled(true);
  }
  ~CapturedLog() {
    quvo::logging::SetLoggingEnabled(false);
    boost::log::core::get()->remove_sink(sink_);
    sink_->flush();
  }
  std::vector<std::string> Lines() {
    sink_->flush();
    std::vector<std::string> lines;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Number of lines that contain text.
  size_t Count(const std::string& text) {
    auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  // Number of lines that end in exactly text (after the record's prefix).
  size_t CountExact(const std::string& text) {
    auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0 &&
             (line.size() == text.size() || line[line.size() - text.size() - 1] == ' ');
    });
  }

 private:
  using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
  std::stringstream stream_;
  boost::shared_ptr<Sink> sink_;
};

}  // namespace bm::test
