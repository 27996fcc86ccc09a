// Log report uploads: the page's report (SendLogReport) and the unsent
// reports of unclean runs, uploaded in the background at start-up; the end
// of the program that stops the uploads under way.
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_files.h"
#include "common/log_files_internal.h"

namespace quvo::logging {

namespace {

namespace fs = std::filesystem;
using internal::LogFileError;
using internal::LogNowOrLater;

LogReportUploader& Uploader() {
  static LogReportUploader uploader;
  return uploader;
}

LogReportUploadStopper& Stopper() {
  static LogReportUploadStopper stopper;
  return stopper;
}

// The report uploads under way, and the thread that uploads the unsent
// reports at start-up.
struct ReportUploads {
  std::mutex lock;
  std::condition_variable changed;
  int inFlight = 0;
  bool closing = false;  // the program ends: no new upload starts
  bool stopped = false;  // the program's end stopped the uploads under way
  std::thread startUp;

  static ReportUploads& Instance() {
    static ReportUploads uploads;
    return uploads;
  }
};

// Counts one report upload as under way; false once the program ends.
bool BeginUpload() {
  auto& uploads = ReportUploads::Instance();
  std::lock_guard<std::mutex> lock(uploads.lock);
  if (uploads.closing) return false;
  ++uploads.inFlight;
  return true;
}

void EndUpload() {
  auto& uploads = ReportUploads::Instance();
  {
    std::lock_guard<std::mutex> lock(uploads.lock);
    --uploads.inFlight;
  }
  uploads.changed.notify_all();
}

bool Closing() {
  auto& uploads = ReportUploads::Instance();
  std::lock_guard<std::mutex> lock(uploads.lock);
  return uploads.closing;
}

bool StoppedAtTheEnd() {
  auto& uploads = ReportUploads::Instance();
  std::lock_guard<std::mutex> lock(uploads.lock);
  return uploads.stopped;
}

// Whether the report at path may be uploaded (at most kMaxUploadedReportSize
// bytes); a log record says why not.
bool FitsAnUpload(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    LogFileError("Sizing the log report", path, ec);
    return false;
  }
  if (size > kMaxUploadedReportSize) {
    LogNowOrLater(Warning, "LogFiles - The log report is too large to upload (" + std::to_string(size) + " bytes).");
    return false;
  }
  return true;
}

// Uploads the report file at path under remoteName (at most
// kMaxUploadedReportSize bytes), the upload being counted as under way
// (BeginUpload) by the caller.
bool UploadCountedReportFile(const std::string& path, const std::string& remoteName) {
  std::error_code ec;
  if (!fs::exists(path, ec) || !FitsAnUpload(path)) return false;
  if (!Uploader()) return false;
  bool uploaded = Uploader()(kReportFolder, kReportFolder, remoteName, path);
  if (!uploaded) LogNowOrLater(Warning, "LogFiles - Uploading the log report " + remoteName + " failed.");
  return uploaded;
}

// A name this program gives a report: letters, digits, '.', '_' and '-',
// ending in ".txt". Anything else in the unsent reports' folder is not ours.
bool IsReportName(const std::string& name) {
  const std::string suffix = ".txt";
  if (name.size() <= suffix.size() || name.size() > 255 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// The unsent reports, oldest first.
std::vector<std::string> ListUnsentReports() {
  std::multimap<fs::file_time_type, std::string> reports;
  std::error_code ec;
  fs::directory_iterator it(UnsentReportFolder(), ec), end;
  if (ec == std::errc::no_such_file_or_directory) return {};
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entryEc;
    if (!it->is_regular_file(entryEc)) continue;
    const std::string name = it->path().filename().string();
    if (!IsReportName(name)) {
      LogNowOrLater(Warning, "LogFiles - \"" + it->path().string() + "\" is not a log report; it is not uploaded.");
      continue;
    }
    fs::file_time_type time = it->last_write_time(entryEc);
    reports.emplace(entryEc ? fs::file_time_type::min() : time, it->path().string());
  }
  if (ec) LogFileError("Listing the unsent log reports", UnsentReportFolder(), ec);
  std::vector<std::string> paths;
  for (auto& [time, path] : reports) paths.push_back(std::move(path));
  return paths;
}

// A report leaves the unsent ones once its upload has ended, taken by the
// server or not; one whose upload the program's end stopped stays for the
// next start, and so do those the end left no time for.
void UploadUnsentReports(const std::vector<std::string>& reports) {
  for (const std::string& path : reports) {
    if (Closing()) return;
    const bool uploaded = UploadCountedReportFile(path, fs::path(path).filename().string());
    if (!uploaded && StoppedAtTheEnd()) return;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) LogFileError("Removing an unsent log report", path, ec);
  }
}

}  // namespace

void SetLogReportUploader(LogReportUploader uploader, LogReportUploadStopper stopper) {
  Uploader() = std::move(uploader);
  Stopper() = std::move(stopper);
  // A newly installed uploader may upload, whatever an earlier end said.
  auto& uploads = ReportUploads::Instance();
  std::lock_guard<std::mutex> lock(uploads.lock);
  uploads.closing = false;
  uploads.stopped = false;
}

bool UploadLogReport(const std::string& remoteName) {
  // Nothing starts once the program ends.
  if (!BeginUpload()) return false;
  bool uploaded = UploadCountedReportFile(LogReportPath(), remoteName);
  EndUpload();
  return uploaded;
}

bool WaitForReportUploads(std::chrono::milliseconds timeout) {
  auto& uploads = ReportUploads::Instance();
  std::unique_lock<std::mutex> lock(uploads.lock);
  if (!uploads.changed.wait_for(lock, timeout, [&] { return uploads.inFlight == 0; })) return false;
  std::thread startUp = std::move(uploads.startUp);
  lock.unlock();
  // Its upload is over: what is left of the thread ends at once.
  if (startUp.joinable()) startUp.join();
  return true;
}

bool SendLogReport(const std::string& sessionId, int userId, const std::string& reason) {
  std::lock_guard<std::mutex> lock(internal::ReportFileMutex());
  BuildLogReport(reason);
  return UploadLogReport(RemoteLogFileName(sessionId, userId));
}

namespace internal {

void AllowReportUploads() {
  {
    auto& uploads = ReportUploads::Instance();
    std::lock_guard<std::mutex> lock(uploads.lock);
    uploads.closing = false;
    uploads.stopped = false;
  }
  if (Stopper()) Stopper()(false);
}

void JoinStartUpUpload() {
  auto& uploads = ReportUploads::Instance();
  std::thread startUp;
  {
    std::lock_guard<std::mutex> lock(uploads.lock);
    startUp = std::move(uploads.startUp);
  }
  if (startUp.joinable()) startUp.join();
}

// The start-up upload's thread is joined, or left behind when its upload
// will not stop.
void EndReportUploads() {
  auto& uploads = ReportUploads::Instance();
  std::unique_lock<std::mutex> lock(uploads.lock);
  uploads.closing = true;
  auto idle = [&] { return uploads.inFlight == 0; };
  if (!uploads.changed.wait_for(lock, kReportUploadExitWait, idle)) {
    // Set before the stop: an upload that ends from here on may have been
    // cut short by it rather than have failed on the server's side.
    uploads.stopped = true;
    lock.unlock();
    Log(Warning, "LogFiles - A log report upload is still under way at exit; it is given up.", FILLOG);
    if (Stopper()) Stopper()(true);
    lock.lock();
    uploads.changed.wait_for(lock, kStoppedUploadWait, idle);
  }
  const bool stopped = idle();
  std::thread startUp = std::move(uploads.startUp);
  lock.unlock();
  if (!startUp.joinable()) return;
  if (stopped) {
    startUp.join();
  } else {
    Log(Warning, "LogFiles - The start-up log report upload did not stop; left behind.", FILLOG);
    startUp.detach();
  }
}

void KeepReportUnsent(const std::string& path, const std::string& remoteName, bool archived) {
  if (!FitsAnUpload(path)) return;
  std::error_code ec;
  fs::create_directories(UnsentReportFolder(), ec);
  if (ec) {
    LogFileError("Creating the folder of unsent log reports", UnsentReportFolder(), ec);
    return;
  }
  const std::string unsent = UnsentReportFolder() + "/" + remoteName;
  if (!archived) {
    if (!MoveWithoutReplacing(path, unsent, ec)) LogFileError("Keeping the log report to upload", unsent, ec);
    return;
  }
  // A second name of the archived file; a copy where the file system has
  // no such names.
  fs::create_hard_link(path, unsent, ec);
  if (ec && ec != std::errc::file_exists) {
    ec.clear();
    fs::copy_file(path, unsent, ec);
  }
  if (ec) LogFileError("Keeping the log report to upload", unsent, ec);
}

void StartUnsentReportUploads() {
  std::vector<std::string> reports = ListUnsentReports();
  if (reports.empty() || !Uploader() || !BeginUpload()) return;
  // Counted as under way from here, so that a wait for the uploads cannot
  // miss it before its thread runs.
  auto& uploads = ReportUploads::Instance();
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(uploads.lock);
    try {
      uploads.startUp = std::thread([reports = std::move(reports)] {
        pthread_setname_np(pthread_self(), "LogReportUpload");
        UploadUnsentReports(reports);
        EndUpload();
      });
    } catch (const std::system_error& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) {
    EndUpload();
    Log(Error, "LogFiles - The log report upload could not be started: " + failure, FILLOG);
  }
}

}  // namespace internal

}  // namespace quvo::logging
