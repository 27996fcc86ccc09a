#pragma once
// Which web pages may open a WebSocket to the bridge. A request without an
// Origin header does not come from a web page and is allowed; a request with
// one is allowed only when the origin is listed (scheme, host and port,
// compared without regard to case or a trailing "/"). Any thread (immutable).
#include <optional>
#include <string>
#include <vector>

namespace quvo::bridge {

class OriginPolicy {
 public:
  OriginPolicy() = default;
  explicit OriginPolicy(const std::vector<std::string>& allowed);

  // "https://a.example, http://127.0.0.1:8000" -> the listed origins.
  static std::vector<std::string> ParseList(const std::string& commaSeparated);

  // The origin of a web address ("https://Host:443/page" -> "https://host"):
  // scheme and host in lower case, the port unless it is the scheme's
  // default; no user part, path, query or fragment. "" for anything but an
  // http or https address with a host.
  static std::string OriginOf(const std::string& url);

  // origin: the Origin header's value, nullopt when the request has none.
  bool IsAllowed(const std::optional<std::string>& origin) const;

 private:
  static std::string Normalize(const std::string& origin);
  std::vector<std::string> allowed_;
};

}  // namespace quvo::bridge
