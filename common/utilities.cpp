#include "common/utilities.h"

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

bool GetClientVersion(std::string& version) {
  version = BM_CLIENT_VERSION;
  return true;
}

std::string AppDataFolder() { return quvo::platform::DataHome(); }

std::string MusicFolder() { return AppDataFolder() + "/brindlemoor/Music"; }

namespace {

constexpr char kDefaultServiceWebAddress[] = "https://brindlemoor.example/";

bool HasWebScheme(const std::string& uri) {
  auto starts = [&](const char* prefix) { return uri.rfind(prefix, 0) == 0; };
  if (!(starts("https://") || starts("http://"))) return false;
  for (unsigned char c : uri)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string ServiceWebAddress() {
  auto configured = quvo::platform::Settings::Load().Get("service.url");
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
  return count > 1;
}

void CountProcessesByName(const std::string& exeName, int& count) {
  count = quvo::platform::CountProcessesNamed(exeName);
}

std::string ExecutableName() {
  std::string path = ModulePath();
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ModulePath() { return quvo::platform::ExecutablePath(); }

}  // namespace quvo::utilities
