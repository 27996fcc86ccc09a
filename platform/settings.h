#pragma once
// The program's persistent settings: $XDG_CONFIG_HOME/brindlemoor/settings.ini,
// one "key=value" per line ("#" starts a comment), written with mode 0600.
// Keys in use: ftp.host, ftp.user, ftp.password, bridge.allowed_origins,
// bridge.port, service.url, ice.local_addresses. Secrets read from here are
// never logged.
#include <map>
#include <optional>
#include <string>

namespace quvo::platform {

class Settings {
 public:
  // The settings file of the current user; "" without a config folder.
  static std::string DefaultPath();
  // Loads DefaultPath(); a missing file gives empty settings.
  static Settings Load();
  static Settings LoadFrom(const std::string& path);

  std::optional<std::string> Get(const std::string& key) const;
  std::string GetOr(const std::string& key, const std::string& fallback) const;
  int GetInt(const std::string& key, int fallback) const;
  void Set(const std::string& key, const std::string& value);
  bool SaveTo(const std::string& path) const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace quvo::platform
