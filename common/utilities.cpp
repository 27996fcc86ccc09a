#include "common/utilities.h"

#include "common/version.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/processes.h"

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
