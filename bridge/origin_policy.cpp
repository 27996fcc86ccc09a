#include "bridge/origin_policy.h"

#include <algorithm>
#include <cctype>

namespace quvo::bridge {
namespace {

// Strips whitespace at both ends; an all-space string gives "".
std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

OriginPolicy::OriginPolicy(const std::vector<std::string>& allowed) {
  for (const auto& origin : allowed) {
    std::string normal = Normalize(origin);
    if (!normal.empty()) allowed_.push_back(normal);
  }
}

std::vector<std::string> OriginPolicy::ParseList(const std::string& commaSeparated) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= reads the item after the last comma too; "a, ,b" gives a and b, and "" gives nothing.
  while (start <= commaSeparated.size()) {
    size_t comma = commaSeparated.find(',', start);
    if (comma == std::string::npos) comma = commaSeparated.size();
    std::string item = Trim(commaSeparated.substr(start, comma - start));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

std::string OriginPolicy::Normalize(const std::string& origin) {
  std::string out = Trim(origin);
  while (!out.empty() && out.back() == '/') out.pop_back();
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string OriginPolicy::OriginOf(const std::string& url) {
  std::string text = Trim(url);
  size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return "";
  std::string scheme = text.substr(0, schemeEnd);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return "";
  size_t authorityStart = schemeEnd + 3;
  size_t authorityEnd = text.find_first_of("/?#", authorityStart);
  std::string authority = text.substr(authorityStart, authorityEnd == std::string::npos
                                                          ? std::string::npos
                                                          : authorityEnd - authorityStart);
  // Drops any user info, up to the last '@'.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::transform(authority.begin(), authority.end(), authority.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The port follows the last ':' unless that ':' is inside an IPv6 literal.
  size_t colon = authority.rfind(':');
  // For "[::1]" a ']' follows the last colon, so nothing is cut; for "[::1]:8080" it does not, and
  // 8080 is the port.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    std::string port = authority.substr(colon + 1);
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80") || port.empty()) {
      authority.resize(colon);
    }
  }
  if (authority.empty() || authority[0] == ':') return "";
  // Spaces and control characters anywhere in the authority make the URL unusable.
  for (unsigned char c : authority)
    if (c <= 0x20 || c == 0x7f) return "";
  return scheme + "://" + authority;
}

bool OriginPolicy::IsAllowed(const std::optional<std::string>& origin) const {
  // A request without an origin is allowed.
  if (!origin) return true;
  std::string normal = Normalize(*origin);
  // An origin that normalises to nothing, such as "/", is refused.
  if (normal.empty()) return false;
  return std::find(allowed_.begin(), allowed_.end(), normal) != allowed_.end();
}

}  // namespace quvo::bridge
