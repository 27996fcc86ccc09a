#pragma once
// The client's log files, lock file, log reports and report archive.
//
// Log files rotate in CurrentLogFolder() (logfile00.log, logfile01.log, ...).
// A lock file marks a running client; one found at start-up means the last
// run did not end cleanly, and a report of that run's newest log files is
// archived and uploaded (through the installed uploader). Reports are kept in
// ArchivedLogFolder(), at most kMaxArchivedReports + 1 of them. The report of
// an unclean run also stays in UnsentReportFolder() until its upload has
// ended, taken or refused by the server: one whose upload the program's own
// end stopped, or that a crash interrupted, is uploaded by the next start.
//
// Threads: InitLogging, DeinitLogging and UpdateLockFile run on the main
// thread (the program entry, the session controller's login); SendLogReport
// runs on the session controller's report thread, one report at a time, so
// that its upload does not hold up the main thread. The unsent reports are
// uploaded one after another on a thread of their own ("LogReportUpload"),
// started by InitLogging, so that start-up goes on at once. The report
// file is used by one of them at a time: DeinitLogging waits for an upload
// under way, but at most kReportUploadExitWait; then it stops the upload
// (through the installed stopper) and goes on. File-system failures are
// logged (those before the file sink exists are logged once it does) and
// never thrown.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/logging.h"

namespace quvo::logging {

std::string LoggingFolder();       // <AppDataFolder>/brindlemoor/logging
std::string CurrentLogFolder();    // .../logging/current_log
std::string ArchivedLogFolder();   // .../logging/archived_logs
std::string LockFilePath();        // .../logging/.lock
std::string LogReportPath();       // .../current_log/logfile.txt
std::string UnsentReportFolder();  // .../logging/unsent_reports, each under its remote name

inline constexpr uintmax_t kLogRotationSize = 460800000;          // bytes per log file
inline constexpr uintmax_t kLogCollectorMaxSize = 2 * kLogRotationSize;
inline constexpr uintmax_t kReportSecondFileLimit = 230400000;    // newest file at or above: alone
inline constexpr uintmax_t kMaxUploadedReportSize = 5 * 1024 * 1024;
inline constexpr size_t kMaxArchivedReports = 30;                  // before the new one moves in
inline constexpr const char* kReportFolder = "bugs";              // on the FTP server
inline constexpr const char* kUncleanShutdownReason = "The client didn't shut down correctly.";
// How long the program's end waits for a report upload under way before it
// stops it.
inline constexpr std::chrono::milliseconds kReportUploadExitWait{2000};

// Stores localPath on the FTP server as tempFolder/remoteName, moves it to
// destFolder/remoteName and returns only when done: true when it is there.
// Installed by the program entry before InitLogging (this folder cannot reach
// the transfer jobs itself); without one no report is uploaded.
using LogReportUploader = std::function<bool(const std::string& tempFolder, const std::string& destFolder,
                                             const std::string& remoteName, const std::string& localPath)>;
// stop true: the uploads under way end at once (failed) and later ones fail
// without starting; false: uploads may run again. Any thread.
using LogReportUploadStopper = std::function<void(bool stop)>;
// Installing an uploader (again) lets reports upload after an earlier
// DeinitLogging of this process.
void SetLogReportUploader(LogReportUploader uploader, LogReportUploadStopper stopper = nullptr);

// Waits until no report upload is under way (those of the unsent reports at
// start-up included); false when one still is after timeout.
bool WaitForReportUploads(std::chrono::milliseconds timeout);

// InitLogging and DeinitLogging are declared in common/logging.h.

// Records the session and user of the current login in the lock file.
void UpdateLockFile(const std::string& sessionId, int userId);
// Builds a report with the reason and uploads it under
// RemoteLogFileName(sessionId, userId). True only when the upload succeeded.
bool SendLogReport(const std::string& sessionId, int userId, const std::string& reason);

// The steps of the above, for tests.
// sessionId "-" userId "-" TimestampString() "-RC.txt"; a session id that is
// empty, too long or holds anything but letters, digits, '.', '_' and '-'
// gives "no-session-id"; user id -1 gives "no-user-id".
std::string RemoteLogFileName(const std::string& sessionId, int userId);
// Local time as "%Y-%m-%d-%H-%M-%S".
std::string TimestampString();
void WriteLockFile(const std::string& sessionId, int userId);
void RemoveLockFile();
bool WasShutDownCleanly();
void ClearCurrentLogFolder();
void BuildLogReport(const std::string& reason);
bool UploadLogReport(const std::string& remoteName);
void ArchiveLogs();
void PruneArchivedLogs();
std::string LogReportNameFromLockFile();
bool EndsWithLogExtension(const std::string& path);

// The log files a report is made of: the newest by file counter, and the one
// before it unless the newest is kReportSecondFileLimit bytes or larger.
// Empty strings when there is none.
struct ReportSources {
  std::string newest;
  std::string secondNewest;
};
ReportSources PickReportSources(const std::string& folder);

}  // namespace quvo::logging
