#include "common/log_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/log/core.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log_files_internal.h"
#include "common/utilities.h"

namespace quvo::logging {

std::string LoggingFolder() { return quvo::utilities::AppDataFolder() + "/brindlemoor/logging"; }
std::string CurrentLogFolder() { return LoggingFolder() + "/current_log"; }
std::string ArchivedLogFolder() { return LoggingFolder() + "/archived_logs"; }
std::string LockFilePath() { return LoggingFolder() + "/.lock"; }
std::string LogReportPath() { return CurrentLogFolder() + "/logfile.txt"; }
std::string UnsentReportFolder() { return LoggingFolder() + "/unsent_reports"; }

namespace {

namespace fs = std::filesystem;
using FileSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_file_backend>;

using internal::LogFileError;
using internal::LogNowOrLater;
using internal::MoveWithoutReplacing;
using internal::ReportFileMutex;

constexpr size_t kMaxSessionIdInName = 100;

// Takes the report file within the wait, or gives up. Polled rather than a
// timed lock: glibc's timed lock is invisible to the thread sanitizer.
std::unique_lock<std::mutex> LockReportFileWithin(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(ReportFileMutex(), std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!lock.try_lock() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lock;
}

// Records noticed before the file sink exists wait here until it does.
std::mutex& PendingRecordsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::pair<severity, std::string>>& PendingRecords() {
  static std::vector<std::pair<severity, std::string>> pending;
  return pending;
}

void FlushPendingRecords() {
  std::vector<std::pair<severity, std::string>> pending;
  {
    std::lock_guard<std::mutex> lock(PendingRecordsMutex());
    pending.swap(PendingRecords());
  }
  for (auto& [level, text] : pending) Log(level, text, FILLOG);
}

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

bool IsSafeSessionId(const std::string& id) {
  if (id.empty() || id.size() > kMaxSessionIdInName) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// "logfile" digits ".log": the file counter, or -1 for any other name.
long long LogFileCounter(const std::string& fileName) {
  static const std::string prefix = "logfile";
  if (!EndsWithLogExtension(fileName) || fileName.rfind(prefix, 0) != 0) return -1;
  std::string digits = fileName.substr(prefix.size(), fileName.size() - prefix.size() - 4);
  if (digits.empty() || digits.size() > 18) return -1;
  long long counter = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    counter = counter * 10 + (c - '0');
  }
  return counter;
}

bool AppendFile(std::ofstream& out, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buffer[64 * 1024];
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) out.write(buffer, in.gcount());
  return !in.bad();
}

// The archive name, or when it is taken (two reports in one second) the same
// name with "-2", "-3", ... before ".txt".
std::string ArchiveTarget(const std::string& name, int attempt) {
  if (attempt == 1) return ArchivedLogFolder() + "/" + name;
  const std::string suffix = ".txt";
  std::string stem = name.size() > suffix.size() ? name.substr(0, name.size() - suffix.size()) : name;
  return ArchivedLogFolder() + "/" + stem + "-" + std::to_string(attempt) + suffix;
}

boost::shared_ptr<FileSink>& TheFileSink() {
  static boost::shared_ptr<FileSink> sink;
  return sink;
}

void AddFileSink() {
  namespace bl = boost::log;
  namespace keywords = boost::log::keywords;
  static bool registered = false;
  if (!registered) {
    bl::add_common_attributes();
    bl::register_simple_formatter_factory<severity, char>("Severity");
    registered = true;
  }
  auto core = bl::core::get();
  // A second start of logging in one process (tests) replaces the sink.
  if (TheFileSink()) {
    core->remove_sink(TheFileSink());
    TheFileSink().reset();
  }
  auto sink = bl::add_file_log(keywords::file_name = CurrentLogFolder() + "/logfile%2N.log",
                               keywords::rotation_size = kLogRotationSize, keywords::format = "[%TimeStamp%] %Message%",
                               keywords::auto_flush = true);
  sink->locked_backend()->set_file_collector(bl::sinks::file::make_collector(
      keywords::target = CurrentLogFolder(), keywords::max_size = kLogCollectorMaxSize,
      keywords::min_free_space = 0));
  sink->locked_backend()->scan_for_files();
  TheFileSink() = sink;
}

}  // namespace

namespace internal {

void LogNowOrLater(severity level, std::string text) {
  if (IsLoggingEnabled()) {
    Log(level, text, FILLOG);
  } else {
    std::lock_guard<std::mutex> lock(PendingRecordsMutex());
    PendingRecords().emplace_back(level, std::move(text));
  }
}

void LogFileError(const std::string& what, const std::string& path, const std::error_code& ec) {
  LogNowOrLater(Error, "LogFiles - " + what + " failed for \"" + path + "\": " + ec.message());
}

std::mutex& ReportFileMutex() {
  static std::mutex mutex;
  return mutex;
}

bool MoveWithoutReplacing(const std::string& from, const std::string& to, std::error_code& ec) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    ec = LastError();
    return false;
  }
  // A file system without the flag: a hard link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    ec = LastError();
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace internal

std::string TimestampString() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d-%H-%M-%S", &local);
  return std::string(buffer, n);
}

std::string RemoteLogFileName(const std::string& sessionId, int userId) {
  // The name must stay inside the report folders, on the server and here.
  std::string name = IsSafeSessionId(sessionId) ? sessionId : "no-session-id";
  name += "-";
  name += userId == -1 ? "no-user-id" : std::to_string(userId);
  name += "-" + TimestampString() + "-RC.txt";
  return name;
}

bool EndsWithLogExtension(const std::string& path) {
  return path.size() >= 4 && path.compare(path.size() - 4, 4, ".log") == 0;
}

void WriteLockFile(const std::string& sessionId, int userId) {
  const std::string path = LockFilePath();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << sessionId << "\n" << userId;
  out.close();
  if (!out) LogFileError("Writing the lock file", path, LastError());
}

void UpdateLockFile(const std::string& sessionId, int userId) { WriteLockFile(sessionId, userId); }

void RemoveLockFile() {
  std::error_code ec;
  fs::remove(LockFilePath(), ec);
  if (ec) LogFileError("Removing the lock file", LockFilePath(), ec);
}

bool WasShutDownCleanly() {
  std::error_code ec;
  bool exists = fs::exists(LockFilePath(), ec);
  return ec || !exists;
}

void ClearCurrentLogFolder() {
  std::error_code ec;
  fs::remove_all(CurrentLogFolder(), ec);
  if (ec) LogFileError("Clearing the log folder", CurrentLogFolder(), ec);
}

std::string LogReportNameFromLockFile() {
  std::ifstream in(LockFilePath(), std::ios::binary);
  if (!in) return RemoteLogFileName("", -1);
  std::string sessionId, userText;
  std::getline(in, sessionId);
  std::getline(in, userText);
  if (sessionId.empty()) return RemoteLogFileName("", -1);
  // Read like atoi, without its undefined overflow.
  long value = std::strtol(userText.c_str(), nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return RemoteLogFileName(sessionId, static_cast<int>(value));
}

ReportSources PickReportSources(const std::string& folder) {
  // Newest by the file counter, not by the name's text order: logfile100.log
  // comes after logfile99.log.
  std::map<std::pair<long long, std::string>, std::string> logs;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    const std::string name = it->path().filename().string();
    long long counter = LogFileCounter(name);
    if (counter >= 0) logs[{counter, name}] = it->path().string();
  }
  if (ec) LogFileError("Listing the log folder", folder, ec);

  ReportSources sources;
  if (logs.empty()) return sources;
  auto newest = std::prev(logs.end());
  sources.newest = newest->second;
  if (newest == logs.begin()) return sources;
  std::error_code sizeEc;
  uintmax_t size = fs::file_size(sources.newest, sizeEc);
  if (sizeEc) {
    LogFileError("Sizing a log file", sources.newest, sizeEc);
    return sources;  // the newest alone
  }
  if (size < kReportSecondFileLimit) sources.secondNewest = std::prev(newest)->second;
  return sources;
}

void BuildLogReport(const std::string& reason) {
  std::error_code ec;
  if (!fs::is_directory(CurrentLogFolder(), ec)) return;
  const ReportSources sources = PickReportSources(CurrentLogFolder());

  const std::string path = LogReportPath();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    LogFileError("Creating the log report", path, LastError());
    return;
  }
  if (!sources.secondNewest.empty() && !AppendFile(out, sources.secondNewest))
    LogFileError("Reading a log file", sources.secondNewest, LastError());
  if (!sources.newest.empty() && !AppendFile(out, sources.newest))
    LogFileError("Reading a log file", sources.newest, LastError());
  std::string version;
  if (quvo::utilities::GetClientVersion(version)) out << "\n" << "brindlemoor Client Version " << version;
  // The page's reason ends the report on one line, as any record's text.
  if (!reason.empty()) out << "\n" << "Reason why the logfile was sent: " << OneLineRecordText(reason);
  out.close();
  if (!out) LogFileError("Writing the log report", path, LastError());
}

void PruneArchivedLogs() {
  // Oldest first by last write time (whole seconds); equal times keep the
  // listing order.
  std::multimap<int64_t, std::string> reports;
  std::error_code ec;
  fs::directory_iterator it(ArchivedLogFolder(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0) {
      LogFileError("Reading the time of an archived report", it->path().string(), LastError());
      continue;
    }
    reports.emplace(static_cast<int64_t>(st.st_mtime), it->path().string());
  }
  if (ec) LogFileError("Listing the report archive", ArchivedLogFolder(), ec);

  if (reports.size() <= kMaxArchivedReports) return;
  size_t excess = reports.size() - kMaxArchivedReports;
  for (auto entry = reports.begin(); excess > 0; ++entry, --excess) {
    std::error_code removeEc;
    fs::remove(entry->second, removeEc);
    if (removeEc) LogFileError("Removing an archived report", entry->second, removeEc);
  }
}

namespace {

// Moves the report into the archive under name (or a free variant of it);
// the archived path, or "" when nothing was archived.
std::string ArchiveLogsAs(const std::string& name) {
  std::error_code ec;
  if (fs::is_directory(ArchivedLogFolder(), ec)) {
    PruneArchivedLogs();
  } else {
    fs::create_directories(ArchivedLogFolder(), ec);
    if (ec) LogFileError("Creating the report archive", ArchivedLogFolder(), ec);
  }
  const std::string report = LogReportPath();
  if (!fs::exists(report, ec)) return "";
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string target = ArchiveTarget(name, attempt);
    std::error_code moveEc;
    if (MoveWithoutReplacing(report, target, moveEc)) return target;
    if (moveEc != std::errc::file_exists) {
      LogFileError("Archiving the log report", target, moveEc);
      return "";
    }
  }
  LogFileError("Archiving the log report", ArchiveTarget(name, 1), std::make_error_code(std::errc::file_exists));
  return "";
}

}  // namespace

void ArchiveLogs() { ArchiveLogsAs(LogReportNameFromLockFile()); }

bool InitLogging(severity minLevel, bool uploadReport) {
  internal::JoinStartUpUpload();
  {
    std::lock_guard<std::mutex> lock(PendingRecordsMutex());
    PendingRecords().clear();
  }
  internal::AllowReportUploads();
  // The folder must exist before the first lock file, or a crash of the
  // very first run would go unnoticed.
  std::error_code ec;
  fs::create_directories(LoggingFolder(), ec);
  if (ec) LogFileError("Creating the logging folder", LoggingFolder(), ec);

  // The report of an unclean run is archived at once and uploaded in the
  // background: a slow or stalling FTP server must not hold up the start
  // (the page could not reach the client meanwhile). It is kept among the
  // unsent reports until its upload has ended, so that an end of the
  // program that cuts the upload short leaves it to the next start.
  if (!WasShutDownCleanly()) {
    std::lock_guard<std::mutex> lock(ReportFileMutex());
    BuildLogReport(kUncleanShutdownReason);
    const std::string name = LogReportNameFromLockFile();
    const std::string archived = ArchiveLogsAs(name);
    if (uploadReport) {
      if (!archived.empty()) {
        internal::KeepReportUnsent(archived, name, true);
      } else if (fs::exists(LogReportPath(), ec)) {
        // Not archived: moved out of the log folder, which is cleared below.
        internal::KeepReportUnsent(LogReportPath(), name, false);
      }
    }
    RemoveLockFile();
  }
  WriteLockFile("", -1);
  ClearCurrentLogFolder();

  bool sinkReady = true;
  try {
    AddFileSink();
  } catch (const std::exception& e) {
    sinkReady = false;
    std::fprintf(stderr, "brindlemoor-client: cannot open the log file: %s\n", e.what());
  }
  SetMinimumSeverity(minLevel);
  SetLoggingEnabled(true);
  FlushPendingRecords();

  if (uploadReport) internal::StartUnsentReportUploads();
  return sinkReady;
}

void DeinitLogging() {
  Log(Info, "DeinitLogging: Trying to create and archive the final logfile.", FILLOG);
  // A report upload under way gets a short while to end; then it is stopped.
  internal::EndReportUploads();
  {
    std::unique_lock<std::mutex> lock = LockReportFileWithin(internal::kStoppedUploadWait);
    if (lock.owns_lock()) {
      BuildLogReport("");
      ArchiveLogs();
    } else {
      Log(Warning, "LogFiles - The report file is still in use; no final report.", FILLOG);
    }
  }
  RemoveLockFile();
  SetLoggingEnabled(false);
}

}  // namespace quvo::logging
