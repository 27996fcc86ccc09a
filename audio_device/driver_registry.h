#pragma once
// The driver registry: small text files that list the installed sound-card
// drivers in order, one section per driver:
//
//   [Key name]
//   description=Shown name (optional; the key name when missing)
//   clsid={00000000-0000-0000-0000-000000000000}
//   path=/absolute/or/relative/to/this/file/libdriver.so
//
// Lines starting with '#' or ';' are comments. Files read, in order: the one
// named by $BRINDLEMOOR_DRIVER_REGISTRY alone when set; else the user's
// $XDG_CONFIG_HOME/brindlemoor/drivers.ini, then /etc/brindlemoor/drivers.ini
// (a key already listed by the user's file is not listed again).
// Pure functions; any thread.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quvo::audio_device {

inline constexpr const char* kDriverRegistryEnv = "BRINDLEMOOR_DRIVER_REGISTRY";

struct DriverRegistryKey {
  std::string keyName;
  std::map<std::string, std::string> values;  // value names lower-cased
};

// Parses one file's text. Malformed lines are skipped and reported in
// *errors (one text per line) when given. Relative "path" values are made
// absolute against baseFolder.
std::vector<DriverRegistryKey> ParseDriverRegistry(const std::string& text, const std::string& baseFolder,
                                                   std::vector<std::string>* errors = nullptr);

// The registry files to read, in order.
std::vector<std::string> DriverRegistryFiles();

// Reads every registry file. Returns nullopt when none could be opened;
// *error then holds the system's text for the last failure.
std::optional<std::vector<DriverRegistryKey>> ReadDriverRegistry(std::string* error);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional, any letter case)
// to 16 bytes in text order; nullopt when the text is not such an id.
std::optional<std::array<unsigned char, 16>> ParseClassId(const std::string& text);

}  // namespace quvo::audio_device
