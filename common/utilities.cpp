/*
 * Small helpers shared by the client: narrowing wide text, checking UTF-8 one character at a time,
 * and reading the version, folders, service address, autostart entry and running-process count,
 * most of them passed on to the platform layer.
 */
#include "common/utilities.h"

#include <cstdint>

#include "common/logging.h"
#include "common/version.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/processes.h"
#include "platform/settings.h"

namespace quvo::utilities {

std::string NarrowString(const std::wstring& text) {
  if (text.size() > 255) return "";
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (static_cast<unsigned long>(c) > 0xFF) return "";
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string IntToString(int value) { return std::to_string(value); }

size_t Utf8SequenceLength(const std::string& text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t length;
  uint32_t min;
  uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    // Continuation bytes 0x80 to 0xBF and bytes 0xF8 to 0xFF begin no character.
    return 0;
  }
  // A lead byte whose character would run past the end of the text is rejected rather than read
  // past.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The min test rejects overlong forms: C0 80 decodes to 0, below 0x80, and gives 0; E2 80 A8
  // decodes to 0x2028 and gives 3; ED A0 80 is a surrogate and gives 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool IsValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool GetClientVersion(std::string& version) {
  version = BM_CLIENT_VERSION;
  return true;
}

std::string AppDataFolder() { return quvo::platform::DataHome(); }

std::string MusicFolder() { return AppDataFolder() + "/brindlemoor/Music"; }

namespace {

constexpr char kDefaultServiceWebAddress[] = "https://brindlemoor.example/";

bool HasWebScheme(const std::string& uri) {
  // rfind from position 0 matches only at the start, so this is a case-sensitive prefix test.
  auto starts = [&](const char* prefix) { return uri.rfind(prefix, 0) == 0; };
  if (!(starts("https://") || starts("http://"))) return false;
  for (unsigned char c : uri)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string ServiceWebAddress() {
  auto configured = quvo::platform::Settings::Load().Get("service.url");
  // An absent or empty setting falls back without a warning; only a malformed one is logged, and
  // on every call.
  if (!configured || configured->empty()) return kDefaultServiceWebAddress;
  if (!HasWebScheme(*configured)) {
    quvo::logging::Log(quvo::logging::Warning,
                       "MainWnd - The setting service.url is not an http or https address; using " +
                           std::string(kDefaultServiceWebAddress) + ".",
                       FILLOG);
    return kDefaultServiceWebAddress;
  }
  return *configured;
}

bool WriteAutostart() { return quvo::platform::WriteAutostartEntry(ModulePath()); }

bool SetAutostart(bool enable) {
  if (enable) return WriteAutostart();
  return quvo::platform::RemoveAutostartEntry();
}

bool IsAutostartEnabled() { return quvo::platform::AutostartEntryExists(); }

bool IsAnotherInstanceRunning() {
  int count = 0;
  CountProcessesByName(ExecutableName(), count);
  // A count above 1 is read as another instance besides this one.
  return count > 1;
}

void CountProcessesByName(const std::string& exeName, int& count) {
  count = quvo::platform::CountProcessesNamed(exeName);
}

std::string ExecutableName() {
  std::string path = ModulePath();
  size_t slash = path.find_last_of('/');
  // For /usr/bin/x this gives x; a path with no slash is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ModulePath() { return quvo::platform::ExecutablePath(); }

}  // namespace quvo::utilities
