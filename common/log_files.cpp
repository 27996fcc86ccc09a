#include "common/log_files.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <filesystem>
#include <mutex>

#include "common/logging.h"
#include "common/utilities.h"

namespace quvo::logging {

std::string LoggingFolder() { return quvo::utilities::AppDataFolder() + "/brindlemoor/logging"; }
std::string CurrentLogFolder() { return LoggingFolder() + "/current_log"; }
std::string ArchivedLogFolder() { return LoggingFolder() + "/archived_logs"; }
std::string LockFilePath() { return LoggingFolder() + "/.lock"; }
std::string LogReportPath() { return CurrentLogFolder() + "/logfile.txt"; }

namespace {

constexpr uintmax_t kRotationSize = 460800000;

void AddFileSink() {
  namespace logging = boost::log;
  namespace keywords = boost::log::keywords;
  namespace expr = boost::log::expressions;
  logging::add_common_attributes();
  auto sink = logging::add_file_log(
      keywords::file_name = CurrentLogFolder() + "/logfile%2N.log",
      keywords::rotation_size = kRotationSize,
      keywords::auto_flush = true,
      keywords::format =
          (expr::stream << "[" << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%m-%d %H:%M:%S.%f")
                        << "] " << expr::smessage));
  sink->locked_backend()->set_file_collector(logging::sinks::file::make_collector(
      keywords::target = CurrentLogFolder(), keywords::max_size = 2 * kRotationSize, keywords::min_free_space = 0));
  sink->locked_backend()->scan_for_files();
}

}  // namespace

bool InitLogging(severity minLevel, bool uploadReport) {
  (void)uploadReport;
  std::error_code ec;
  std::filesystem::remove_all(CurrentLogFolder(), ec);
  std::filesystem::create_directories(CurrentLogFolder(), ec);
  static std::once_flag sinkOnce;
  try {
    std::call_once(sinkOnce, AddFileSink);
  } catch (const std::exception&) {
    return false;
  }
  SetMinimumSeverity(minLevel);
  SetLoggingEnabled(true);
  return true;
}

void DeinitLogging() {
  Log(Info, "DeinitLogging: Trying to create and archive the final logfile.", FILLOG);
  SetLoggingEnabled(false);
}

}  // namespace quvo::logging
