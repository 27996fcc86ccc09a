/*
 * Keeps settings as a sorted key-to-value map. LoadFrom parses a key=value file, the getters read
 * the map with fallbacks, and SaveTo writes the whole map through a temporary file that is then
 * renamed over the target.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>

#include "platform/folders.h"

namespace quvo::platform {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string Settings::DefaultPath() {
  std::string config = ConfigHome();
  return config.empty() ? "" : config + "/brindlemoor/settings.ini";
}

Settings Settings::Load() { return LoadFrom(DefaultPath()); }

Settings Settings::LoadFrom(const std::string& path) {
  Settings settings;
  if (path.empty()) return settings;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    // Section headers are skipped like comments, so keys from every section land in one flat map,
    // and a later duplicate key overwrites an earlier one.
    if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Only the first "=" splits, so "a=b=c" stores key "a" with value "b=c".
    settings.values_[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
  }
  return settings;
}

std::optional<std::string> Settings::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Settings::GetOr(const std::string& key, const std::string& fallback) const {
  return Get(key).value_or(fallback);
}

int Settings::GetInt(const std::string& key, int fallback) const {
  auto v = Get(key);
  if (!v) return fallback;
  int out = 0;
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  // A trailing character such as "80x", or a value out of int range, gives the fallback rather
  // than a partial number.
  if (ec != std::errc() || ptr != v->data() + v->size()) return fallback;
  return out;
}

void Settings::Set(const std::string& key, const std::string& value) { values_[key] = value; }

bool Settings::SaveTo(const std::string& path) const {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string temp = path + ".tmp";
  // O_TRUNC keeps the mode of a .tmp file left from an earlier run, so the fchmod below is what
  // makes sure the file ends up with mode 0600.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  for (const auto& [k, v] : values_) text += k + "=" + v + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (::fchmod(fd, 0600) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The temporary file sits in the same folder as the target, so the rename replaces the target in
  // one step and a reader sees either the old file or the new one in full.
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

}  // namespace quvo::platform
