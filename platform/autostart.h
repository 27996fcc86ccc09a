#pragma once
// The XDG autostart entry $XDG_CONFIG_HOME/autostart/brindlemoor_client.desktop,
// whose Exec line is the quoted program path followed by " -autostart".
#include <optional>
#include <string>
#include <vector>

namespace quvo::platform {

std::string AutostartEntryPath();
bool WriteAutostartEntry(const std::string& programPath);
// False when there was no entry to remove, or it could not be removed.
bool RemoveAutostartEntry();
bool AutostartEntryExists();

// Exec value quoting and its inverse, per the Desktop Entry rules
// (string escapes applied on top of argument quoting).
std::string QuoteExecArgument(const std::string& argument);
std::optional<std::vector<std::string>> ParseExecLine(const std::string& execValue);
// The arguments of the Exec line of the entry on disk.
std::optional<std::vector<std::string>> ReadAutostartCommand();

}  // namespace quvo::platform
