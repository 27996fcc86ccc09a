#pragma once
// What the log files (log_files.cpp) and the report uploads
// (log_report_upload.cpp) share. Not for use outside these two files.
//
// Threads: as in log_files.h. LogNowOrLater, LogFileError and
// ReportFileMutex may be used from any thread; the others run on the main
// thread, from InitLogging and DeinitLogging.
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>

#include "common/logging.h"

namespace quvo::logging::internal {

// How long the program's end waits for a stopped upload to end (and for the
// report file) before it leaves it behind.
inline constexpr std::chrono::seconds kStoppedUploadWait{5};

// Logs now when the file sink exists, else once it does.
void LogNowOrLater(severity level, std::string text);
void LogFileError(const std::string& what, const std::string& path, const std::error_code& ec);

// The report file (LogReportPath) is written, uploaded and archived by one
// of its users at a time: a page's report uploading on the report thread
// while the program ends must not have its file rewritten or moved
// underneath it.
std::mutex& ReportFileMutex();

// Renames without ever replacing an existing file.
bool MoveWithoutReplacing(const std::string& from, const std::string& to, std::error_code& ec);

// Report uploads may start again (a new start of logging), and those cut
// short at an earlier end count as such no more.
void AllowReportUploads();
// Joins the start-up upload of an earlier start of logging in this process
// (tests start logging more than once).
void JoinStartUpUpload();
// The program ends: no report upload starts any more; those under way get
// kReportUploadExitWait to end and are then stopped.
void EndReportUploads();

// Puts the report of an unclean run (at path, by then archived or not)
// among the unsent reports under remoteName, until its upload has ended.
// archived: the report stays in the archive (the unsent one is a second
// name of the same file); otherwise it is moved.
void KeepReportUnsent(const std::string& path, const std::string& remoteName, bool archived);
// Uploads the unsent reports in the background, when there are any.
void StartUnsentReportUploads();

}  // namespace quvo::logging::internal
