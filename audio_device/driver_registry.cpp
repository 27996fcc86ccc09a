/*
 * Parses the driver registry's line-based text into named sections and merges the registry files
 * in search order. ReadDriverRegistry takes the list from DriverRegistryFiles, reads each file it
 * can open whole, and parses it with that file's folder as the base for relative paths. Only the
 * first key of each name is kept, so an earlier file wins. ParseClassId separately turns a
 * hyphenated hex id into 16 bytes.
 */
#include "audio_device/driver_registry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/folders.h"

namespace quvo::audio_device {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  // Example: "  ab \n" gives b=2 and e=3, so the result is the 2 characters "ab".
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<DriverRegistryKey> ParseDriverRegistry(const std::string& text, const std::string& baseFolder,
                                                   std::vector<std::string>* errors) {
  std::vector<DriverRegistryKey> keys;
  std::istringstream in(text);
  std::string raw;
  int lineNumber = 0;
  auto fail = [&](const std::string& why) {
    if (errors) errors->push_back("line " + std::to_string(lineNumber) + ": " + why);
  };
  while (std::getline(in, raw)) {
    ++lineNumber;
    std::string line = Trim(raw);
    // Lines are trimmed first, so an indented '#' or ';' is also a comment.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.find('\0') != std::string::npos) {
      fail("NUL character");
      continue;
    }
    if (line.front() == '[') {
      // The size check rejects "[]". "[ ]" passes here but trims to an empty name, which is then
      // dropped.
      if (line.back() != ']' || line.size() < 3) {
        fail("malformed section header");
        continue;
      }
      keys.push_back({Trim(line.substr(1, line.size() - 2)), {}});
      if (keys.back().keyName.empty()) {
        keys.pop_back();
        fail("empty key name");
      }
      continue;
    }
    size_t eq = line.find('=');
    // The line is already trimmed, so eq == 0 means the name is empty, as in "=x".
    if (eq == std::string::npos || eq == 0) {
      fail("expected name=value");
      continue;
    }
    if (keys.empty()) {
      fail("value outside a section");
      continue;
    }
    std::string name = Lower(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    // Example: base "/etc/brindlemoor" and "lib/d.so" give "/etc/brindlemoor/lib/d.so". With no
    // base folder, a relative path stays as written.
    if (name == "path" && !value.empty() && value[0] != '/' && !baseFolder.empty()) {
      value = baseFolder + "/" + value;
    }
    // A repeated name in one section overwrites the earlier value.
    keys.back().values[name] = value;
  }
  return keys;
}

std::vector<std::string> DriverRegistryFiles() {
  const char* over = std::getenv(kDriverRegistryEnv);
  // A non-empty override replaces both default files, not just one.
  if (over && *over) return {over};
  std::vector<std::string> files;
  std::string config = quvo::platform::ConfigHome();
  if (!config.empty()) files.push_back(config + "/brindlemoor/drivers.ini");
  files.push_back("/etc/brindlemoor/drivers.ini");
  return files;
}

std::optional<std::vector<DriverRegistryKey>> ReadDriverRegistry(std::string* error) {
  std::vector<DriverRegistryKey> all;
  std::set<std::string> seen;
  bool anyOpened = false;
  for (const std::string& file : DriverRegistryFiles()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      // Each failure overwrites the message, so it holds the last failure even if another file
      // opened.
      if (error) *error = file + ": " + std::strerror(errno);
      continue;
    }
    anyOpened = true;
    std::stringstream text;
    text << in.rdbuf();
    // "/etc/brindlemoor/drivers.ini" gives "/etc/brindlemoor". A name without '/' gives an empty
    // folder.
    std::string folder = file.substr(0, file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/'));
    for (auto& key : ParseDriverRegistry(text.str(), folder)) {
      if (seen.insert(key.keyName).second) all.push_back(std::move(key));
    }
  }
  // An opened but empty file yields an empty list, not nullopt.
  if (!anyOpened) return std::nullopt;
  return all;
}

std::optional<std::array<unsigned char, 16>> ParseClassId(const std::string& text) {
  std::string s = Trim(text);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36) return std::nullopt;
  std::array<unsigned char, 16> id{};
  size_t byte = 0;
  for (size_t i = 0; i < s.size();) {
    // Hyphens must sit at these offsets of the 8-4-4-4-12 layout.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0 || byte >= 16) return std::nullopt;
    id[byte++] = static_cast<unsigned char>(hi * 16 + lo);
    i += 2;
  }
  if (byte != 16) return std::nullopt;
  return id;
}

}  // namespace quvo::audio_device
