#include "common/logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include "common/secret_redaction.h"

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

// Length of the UTF-8 sequence at text[i] that encodes a C1 control
// (U+0080 to U+009F, NEL among them) or the line or paragraph separator
// (U+2028, U+2029); 0 for anything else. Readers that split lines as
// Unicode does end a line at each of them.
size_t UnicodeBreakAt(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  if (byte(i) == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) return 2;
  if (byte(i) == 0xe2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9)) return 3;
  return 0;
}

// Whether the byte at text[i] (0x80 to 0xbf) continues a UTF-8 sequence
// that begins before it: a lone one, read as Latin-1, is a C1 control.
bool ContinuesASequence(const std::string& text, size_t i) {
  size_t start = i;
  while (start > 0 && i - start < 3 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
  const auto lead = static_cast<unsigned char>(text[start]);
  size_t length = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
  }
  if (length == 0 || i - start >= length || start + length > text.size()) return false;
  for (size_t k = start + 1; k < start + length; ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xc0) != 0x80) return false;
  }
  return true;
}

// Length of what must be escaped at text[i] for the record to stay on one
// line to every reader: 1 for a C0 control but the tab, DEL, or a byte 0x80
// to 0x9f that is no part of a UTF-8 character (a C1 control to a Latin-1
// reader); 2 or 3 for a C1 control or a line or paragraph separator in
// UTF-8; 0 for anything else.
size_t LineBreakAt(const std::string& text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (IsControl(c)) return 1;
  if (c < 0x80) return 0;
  if (const size_t length = UnicodeBreakAt(text, i)) return length;
  return c <= 0x9f && !ContinuesASequence(text, i) ? 1 : 0;
}

bool IsOneLine(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (LineBreakAt(text, i) != 0) return false;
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
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = LineBreakAt(text, i);
    if (length == 0) {
      escaped += static_cast<char>(c);
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (length == 1) {
      hex(escaped, "\\x", c, 2);
    } else if (length == 2) {
      hex(escaped, "\\u", static_cast<unsigned char>(text[i + 1]), 4);  // U+0080 to U+009F
    } else {
      hex(escaped, "\\u", 0x2000u | (static_cast<unsigned char>(text[i + 2]) - 0x80u), 4);  // U+2028, U+2029
    }
    if (length > 1) i += length - 1;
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
