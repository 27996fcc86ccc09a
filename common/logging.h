#pragma once
// The one logging call of the program. Log may be called from any thread at
// any time (never from the sound-card callback path). Records at or above the
// minimum severity go to the log file; records whose code is not FILLOG are
// also handed to the single registered observer, whatever the minimum.
// Secrets (ICE passwords, key material, passwords; see secret_redaction.h)
// are removed from every record before it goes anywhere.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "common/message_codes.h"

namespace quvo::logging {

enum severity : int32_t {
  All = 0,
  Debug = 1,
  Info = 2,
  Warning = 3,
  Error = 4,
  None = 100,
};

class LogObserver {
 public:
  // Called on the logging thread with no lock of the logger held.
  virtual void OnLog(severity level, const std::string& message, std::string code) = 0;
  virtual ~LogObserver() = default;
};

void Log(severity level, std::string message, std::string code);

// True when Log(level, ..., code) would write or forward a record now. A
// caller on a busy path asks before it formats a record's text.
bool ShouldLog(severity level, const std::string& code = FILLOG);

// The observer must outlive every later Log call, or be cleared with nullptr.
void SetLogObserver(LogObserver* observer);
void SetMinimumSeverity(severity level);
severity MinimumSeverity();
bool IsLoggingEnabled();

std::string SeverityName(severity level);

// A record's text as the log file holds it: on one line of valid UTF-8,
// whatever the text came from (the page, a peer, a server), for readers that
// split lines at ASCII line ends, for those that split them as Unicode does,
// and for strict UTF-8 decoders. Line feeds and carriage returns become "\n"
// and "\r", every other C0 control but the tab, and DEL, "\xHH"; the C1
// controls (NEL among them) and the line and paragraph separators "\uHHHH";
// every byte that is no part of a well-formed, shortest-form UTF-8 character
// (an overlong form, a surrogate, a byte such as 0xff) "\xHH". Backslashes
// stay as they are, so records without such characters read as they always
// have. The promise is to UTF-8 readers: a Latin-1 reader also ends lines
// inside valid characters ("\xc3\x85", "Å", holds NEL to it), and no escape
// can serve both.
std::string OneLineRecordText(const std::string& text);

// Body of the kit's trace entry point: formats (cut to 226 characters),
// prefixes the module and logs with FILLOG.
void TraceToLog(int level, int module, int id, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void TraceToLogV(int level, int module, int id, const char* format, va_list args);
std::string TraceModulePrefix(int module);
severity TraceLevelToSeverity(int level);

// Log files, lock file and report.
bool InitLogging(severity minLevel, bool uploadReport);
void DeinitLogging();

// Low-level switches used by InitLogging/DeinitLogging and by tests.
void SetLoggingEnabled(bool enabled);

}  // namespace quvo::logging
