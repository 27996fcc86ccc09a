/*
 * Keeps the login autostart desktop entry under the user's config directory. The entry is written
 * through a temporary file renamed into place, with the program path escaped by QuoteExecArgument.
 * Reading takes the first Exec= line, and ParseExecLine undoes both escaping layers to give the
 * argument list.
 */
#include "platform/autostart.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/folders.h"

namespace quvo::platform {

// Empty when ConfigHome is empty; each caller treats that as failure.
std::string AutostartEntryPath() {
  std::string config = ConfigHome();
  if (config.empty()) return "";
  return config + "/autostart/brindlemoor_client.desktop";
}

// Two layers: Exec quoting, then string escaping. Example: a"b becomes "a\"b", then "a\\"b" once
// backslashes double.
std::string QuoteExecArgument(const std::string& argument) {
  // Argument quoting: ", `, $ and \ take a backslash inside double quotes.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // String escapes of the value come on top: every backslash doubles, and a
  // literal percent sign is written %% (field codes).
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

// Example: "a\\"b" -a unescapes to "a\"b" -a and splits into a"b and -a. Runs of spaces give no
// empty argument, but "" does.
std::optional<std::vector<std::string>> ParseExecLine(const std::string& execValue) {
  // Undo the string escapes first.
  std::string unescaped;
  for (size_t i = 0; i < execValue.size(); ++i) {
    char c = execValue[i];
    if (c == '\\' && i + 1 < execValue.size()) {
      char n = execValue[++i];
      switch (n) {
        case 's': unescaped += ' '; break;
        case 'n': unescaped += '\n'; break;
        case 't': unescaped += '\t'; break;
        case 'r': unescaped += '\r'; break;
        default: unescaped += n; break;
      }
    } else if (c == '%' && i + 1 < execValue.size() && execValue[i + 1] == '%') {
      unescaped += '%';
      ++i;
    } else {
      unescaped += c;
    }
  }
  std::vector<std::string> args;
  std::string current;
  bool inArg = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (c == '"') {
      inArg = true;
      for (++i;; ++i) {
        if (i >= unescaped.size()) return std::nullopt;  // unterminated quote
        char q = unescaped[i];
        if (q == '"') break;
        // Inside quotes a backslash takes the next character literally; outside quotes a backslash
        // is kept as it is.
        if (q == '\\' && i + 1 < unescaped.size()) q = unescaped[++i];
        current += q;
      }
    } else if (c == ' ') {
      if (inArg) args.push_back(current);
      current.clear();
      inArg = false;
    } else {
      current += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(current);
  return args;
}

bool WriteAutostartEntry(const std::string& programPath) {
  std::string path = AutostartEntryPath();
  if (path.empty() || programPath.empty()) return false;
  // A line break would end the Exec line early and let the path add keys to the entry.
  if (programPath.find_first_of("\n\r", 0) != std::string::npos) return false;
  std::error_code ec;
  // The error is ignored here; a missing folder makes the open below fail instead.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=brindlemoor client\n"
        << "Exec=" << QuoteExecArgument(programPath) << " -autostart\n"
        << "X-GNOME-Autostart-enabled=true\n";
    if (!out.flush()) return false;
  }
  // The rename replaces the entry in one step, so a reader sees the old file or the new one, never
  // a partial one.
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

bool RemoveAutostartEntry() {
  std::string path = AutostartEntryPath();
  if (path.empty()) return false;
  std::error_code ec;
  // False also when there was no entry to remove.
  return std::filesystem::remove(path, ec) && !ec;
}

bool AutostartEntryExists() {
  std::string path = AutostartEntryPath();
  if (path.empty()) return false;
  std::error_code ec;
  // An error while checking counts as no entry.
  return std::filesystem::exists(path, ec);
}

std::optional<std::vector<std::string>> ReadAutostartCommand() {
  std::ifstream in(AutostartEntryPath(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // The first Exec= line wins, whatever section it is in.
    if (line.rfind("Exec=", 0) == 0) return ParseExecLine(line.substr(5));
  }
  return std::nullopt;
}

}  // namespace quvo::platform
