#include "bridge/origin_policy.h"

#include <algorithm>
#include <cctype>

namespace quvo::bridge {
namespace {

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

bool OriginPolicy::IsAllowed(const std::optional<std::string>& origin) const {
  if (!origin) return true;
  std::string normal = Normalize(*origin);
  if (normal.empty()) return false;
  return std::find(allowed_.begin(), allowed_.end(), normal) != allowed_.end();
}

}  // namespace quvo::bridge
