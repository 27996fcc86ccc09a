/*
 * Resolves the two XDG base folders from the environment, falling back to a fixed folder under
 * HOME, and gives "" when neither yields an absolute path.
 */
#include "platform/folders.h"

#include <cstdlib>

namespace quvo::platform {
namespace {

std::string XdgFolder(const char* variable, const char* homeRelative) {
  // The XDG rules ignore relative values.
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  // A relative HOME is rejected in the same way.
  if (home && home[0] == '/') return std::string(home) + homeRelative;
  return "";
}

}  // namespace

std::string DataHome() { return XdgFolder("XDG_DATA_HOME", "/.local/share"); }
std::string ConfigHome() { return XdgFolder("XDG_CONFIG_HOME", "/.config"); }

}  // namespace quvo::platform
