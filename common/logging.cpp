#include "common/logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include "common/secret_redaction.h"
#include "common/utilities.h"

namespace quvo::logging {
namespace {

std::atomic<bool> g_enabled{false};
std::atomic<int32_t> g_minimum{Info};
std::atomic<LogObserver*> g_observer{nullptr};

// True while this thread is inside the observer: a record logged by the
// observer itself is written but not forwarded again.
thread_local bool t_inObserver = false;

// Marks this thread as inside the observer for its lifetime, however the
// observer returns.
class InObserver {
 public:
  InObserver() { t_inObserver = true; }
  ~InObserver() { t_inObserver = false; }
  InObserver(const InObserver&) = delete;
  InObserver& operator=(const InObserver&) = delete;
};

using Logger = boost::log::sources::severity_logger_mt<severity>;

Logger& TheLogger() {
  // Created on first use, once, whatever thread gets here first; kept until
  // the process ends.
  static Logger* logger = new Logger();
  return *logger;
}

long CurrentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// Control characters that a record's text may not hold as they are; the tab
// stays (the kit's trace lines use one).
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// A C1 control (U+0080 to U+009F, NEL among them) or the line or paragraph
// separator (U+2028, U+2029), given a well-formed UTF-8 character of length
// bytes at text[i]. Readers that split lines as Unicode does end a line at
// each of them.
bool IsUnicodeBreak(const std::string& text, size_t i, size_t length) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (length == 2) return byte(0) == 0xc2 && byte(1) <= 0x9f;
  return length == 3 && byte(0) == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9);
}

// The unit of a record's text at text[i] (one byte, or one whole UTF-8
// character) and whether it must be escaped for the record to stay one line
// of valid UTF-8: a C0 control but the tab, DEL, and every byte that is no
// part of a well-formed UTF-8 character (an overlong form, a surrogate, a
// byte such as 0xff) are escaped byte by byte; a C1 control or a line or
// paragraph separator as a character.
struct TextUnit {
  size_t length;
  bool escaped;
};

TextUnit UnitAt(const std::string& text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {1, IsControl(c)};
  const size_t length = quvo::utilities::Utf8SequenceLength(text, i);
  if (length == 0) return {1, true};
  return {length, IsUnicodeBreak(text, i, length)};
}

bool IsOneLine(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const TextUnit unit = UnitAt(text, i);
    if (unit.escaped) return false;
    i += unit.length;
  }
  return true;
}

}  // namespace

bool ShouldLog(severity level, const std::string& code) {
  if (!g_enabled.load(std::memory_order_acquire)) return false;
  if (static_cast<int32_t>(level) >= g_minimum.load(std::memory_order_relaxed)) return true;
  return code != FILLOG && !t_inObserver && g_observer.load(std::memory_order_acquire) != nullptr;
}

void Log(severity level, std::string message, std::string code) {
  Logger& logger = TheLogger();
  if (!g_enabled.load(std::memory_order_acquire)) return;
  const bool toFile = static_cast<int32_t>(level) >= g_minimum.load(std::memory_order_relaxed);
  LogObserver* observer =
      code != FILLOG && !t_inObserver ? g_observer.load(std::memory_order_acquire) : nullptr;
  // A record that goes nowhere costs no redaction and no copy.
  if (!toFile && observer == nullptr) return;
  // No record carries a secret, whoever wrote it: not the file, not the page.
  message = RedactSecrets(message);

  if (toFile) {
    if (auto record = logger.open_record(boost::log::keywords::severity = level)) {
      boost::log::record_ostream stream(record);
      // The file is read line by line (and sent to the service as the log
      // report): outside text must not start a record of its own.
      stream << "[" << SeverityName(level) << "] " << "[Thread: " << CurrentThreadId() << "] ";
      if (IsOneLine(message)) {
        stream << message;
      } else {
        stream << OneLineRecordText(message);
      }
      stream.flush();
      logger.push_record(std::move(record));
    }
  }

  if (observer) {
    InObserver guard;
    try {
      observer->OnLog(level, message, std::move(code));
    } catch (...) {
      // The record is in the file; what the observer failed on is dropped
      // (logging it would only call the observer again).
    }
  }
}

void SetLogObserver(LogObserver* observer) { g_observer.store(observer, std::memory_order_release); }

void SetMinimumSeverity(severity level) { g_minimum.store(level, std::memory_order_relaxed); }

severity MinimumSeverity() { return static_cast<severity>(g_minimum.load()); }

bool IsLoggingEnabled() { return g_enabled.load(); }

void SetLoggingEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_release); }

std::string SeverityName(severity level) {
  switch (level) {
    case All: return "All";
    case Debug: return "Debug";
    case Info: return "Info";
    case Warning: return "Warning";
    case Error: return "Error";
    case None: return "None";
  }
  return "";
}

std::string OneLineRecordText(const std::string& text) {
  if (IsOneLine(text)) return text;
  static const char kHex[] = "0123456789abcdef";
  const auto hex = [](std::string& out, const char* prefix, unsigned value, int digits) {
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
  };
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const TextUnit unit = UnitAt(text, i);
    if (!unit.escaped) {
      escaped.append(text, i, unit.length);
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (unit.length == 1) {
      hex(escaped, "\\x", c, 2);
    } else if (unit.length == 2) {
      hex(escaped, "\\u", static_cast<unsigned char>(text[i + 1]), 4);  // U+0080 to U+009F
    } else {
      hex(escaped, "\\u", 0x2000u | (static_cast<unsigned char>(text[i + 2]) - 0x80u), 4);  // U+2028, U+2029
    }
    i += unit.length;
  }
  return escaped;
}

std::string TraceModulePrefix(int module) {
  switch (module) {
    case 1: return "VOICE: ";
    case 2: return "VIDEO: ";
    case 3: return "UTILITY: ";
    case 4: return "RTP/RTCP: ";
    case 5: return "TRANSPORT: ";
    case 6: return "SRTP: ";
    case 7: return "AUDIO CODING: ";
    case 8: return "AUDIO MIX/S: ";
    case 9: return "AUDIO MIX/C: ";
    case 10: return "FILE: ";
    case 11: return "AUDIO PROC: ";
    case 16: return "VIDEO CODING: ";
    case 17: return "VIDEO MIX: ";
    case 18: return "AUDIO DEVICE: ";
    case 20: return "VIDEO RENDER: ";
    case 21: return "VIDEO CAPTUR: ";
    case 23: return "BWE RBE: ";
    default: return "";
  }
}

severity TraceLevelToSeverity(int level) {
  switch (level) {
    case 0: return None;
    case 1: return Info;
    case 2: return Warning;
    case 4:
    case 8: return Error;
    case 0xFFFF: return All;
    default: return Debug;
  }
}

void TraceToLogV(int level, int module, int id, const char* format, va_list args) {
  (void)id;
  // The kit's trace text is cut to 226 characters before the level is put in front.
  constexpr size_t kMaxTraceText = 226;
  char text[256];
  if (format) {
    std::vsnprintf(text, kMaxTraceText + 1, format, args);
  } else {
    std::snprintf(text, sizeof(text), "(no trace text)");
  }
  char line[300];
  std::snprintf(line, sizeof(line), "\t TRLVL: %4i %s", level, text);
  Log(TraceLevelToSeverity(level), TraceModulePrefix(module) + line, FILLOG);
}

void TraceToLog(int level, int module, int id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceToLogV(level, module, id, format, args);
  va_end(args);
}

}  // namespace quvo::logging
