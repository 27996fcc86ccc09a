#include "common/secret_redaction.h"

#include <algorithm>
#include <cctype>

namespace quvo::logging {
namespace {

// A value ends at a line end, an escape or quote of the JSON text around it,
// or white space.
bool EndsValue(char c) {
  return c == '\r' || c == '\n' || c == '\\' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == ',' ||
         c == '}' || c == ']';
}

// Replaces the value after every occurrence of key (which ends in ':').
void RedactAfter(std::string& text, const std::string& key) {
  size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    size_t begin = at + key.size();
    size_t end = begin;
    while (end < text.size() && !EndsValue(text[end])) ++end;
    if (end > begin) text.replace(begin, end - begin, kRedacted);
    at = begin;
  }
}

// "name" : "value"  ->  "name" : "[hidden]"  (escaped quotes inside the value
// are skipped over).
void RedactJsonMember(std::string& text, const std::string& name) {
  const std::string quoted = "\"" + name + "\"";
  size_t at = 0;
  while ((at = text.find(quoted, at)) != std::string::npos) {
    size_t pos = at + quoted.size();
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size() || text[pos] != ':') {
      at = pos;
      continue;
    }
    ++pos;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size() || text[pos] != '"') {
      at = pos;
      continue;
    }
    size_t begin = pos + 1;
    size_t end = begin;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
    text.replace(begin, end - begin, kRedacted);
    at = begin;
  }
}

}  // namespace

std::string RedactSecrets(const std::string& text) {
  // Most records hold none of the keys: no copy is changed for them.
  if (text.find("ice-pwd:") == std::string::npos && text.find("inline:") == std::string::npos &&
      text.find("\"password\"") == std::string::npos && text.find("\"credential\"") == std::string::npos) {
    return text;
  }
  std::string out = text;
  RedactAfter(out, "ice-pwd:");
  RedactAfter(out, "inline:");
  RedactJsonMember(out, "password");
  RedactJsonMember(out, "credential");
  return out;
}

}  // namespace quvo::logging
