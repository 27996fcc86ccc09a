/*
 * Implements the bridge's pure text helpers. ParseInt reads numbers like atoi but saturates.
 * ConvertToUtf8 repairs text by reading stray bytes as Latin-1. The Format functions build the
 * prefixed texts and JSON the page receives, passing every name through ConvertToUtf8 and then
 * EscapeJsonText so that each quoted field is a valid JSON string.
 */
#include "bridge/text_formats.h"

#include <json/json.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <sstream>

#include "common/utilities.h"

namespace quvo::bridge {
namespace {

using quvo::utilities::IsValidUtf8;
using quvo::utilities::Utf8SequenceLength;

// The same six characters that isspace accepts in the C locale, but without depending on the
// current locale.
bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A Latin-1 byte is its own code point, and 0x80–0xFF needs two UTF-8 bytes: 0xE4 gives 0xC0|3 =
// 0xC3, then 0x80|0x24 = 0xA4.
void AppendLatin1AsUtf8(std::string& out, unsigned char b) {
  out += static_cast<char>(0xC0 | (b >> 6));
  out += static_cast<char>(0x80 | (b & 0x3F));
}

}  // namespace

int ParseInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!saturated) {
      value = value * 10 + (text[i] - '0');
      // Accumulation stops just past INT_MAX+1, so the int64 never overflows, while the loop still
      // consumes the remaining digits. The limit is INT_MAX+1 rather than INT_MAX so that
      // "-2147483648" still fits.
      if (value > static_cast<int64_t>(INT_MAX) + 1) saturated = true;
    }
  }
  if (negative) {
    // For "-2147483648", value is 2147483648, which is not greater than INT_MAX+1, so negating it
    // gives exactly INT_MIN.
    if (saturated || value > static_cast<int64_t>(INT_MAX) + 1) return INT_MIN;
    return static_cast<int>(-value);
  }
  // For "2147483648", value is INT_MAX+1, which exceeds INT_MAX and so returns INT_MAX.
  if (saturated || value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

bool StartsWithNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

std::string ConvertToUtf8(const std::string& text) {
  if (IsValidUtf8(text)) return text;
  std::string out;
  // The worst case, where every byte becomes two, is reserved up front.
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SequenceLength(text, i);
    // When no sequence is found at i (length 0), only that one byte is converted, and the scan
    // resumes at the next byte.
    if (n == 0) {
      AppendLatin1AsUtf8(out, static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string EscapeJsonText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string FormatDriverNames(int selected, const std::vector<webrtc::DriverEntry>& drivers) {
  std::string text = "SCDVRS:{";
  int number = 0;
  for (const auto& driver : drivers) {
    // Every entry ends with a comma, and the closing "selected" entry keeps the object valid even
    // when the list of drivers is empty.
    text += "\"" + std::to_string(number++) + "\":\"" + EscapeJsonText(ConvertToUtf8(driver.name));
    if (!driver.available) text += "|*|";
    text += "\",";
  }
  text += "\"selected\":\"" + std::to_string(selected) + "\"}";
  return text;
}

std::string FormatChannelNameMap(const std::map<int, std::string>& names) {
  std::string text;
  for (const auto& [index, name] : names) {
    // Commas go only between entries, so an empty map yields "".
    if (!text.empty()) text += ",";
    text += "\"" + std::to_string(index) + "\":\"" + EscapeJsonText(ConvertToUtf8(name)) + "\"";
  }
  return text;
}

std::string FormatChannelNames(const std::map<int, std::string>& inputs,
                               const std::map<int, std::string>& outputs) {
  return "SCDCHN:{\"Inputs\":{" + FormatChannelNameMap(inputs) + "}, \"Outputs\":{" +
         FormatChannelNameMap(outputs) + "}}";
}

std::string FormatJsonEnvelope(const std::string& type, const std::string& code, const std::string& message) {
  Json::Value root(Json::objectValue);
  root["type"] = ConvertToUtf8(type);
  root["code"] = ConvertToUtf8(code);
  root["message"] = ConvertToUtf8(message);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root) + "\n";
}

std::string FormatVersionScript(const std::string& version, bool inSession) {
  return "var zarnRichClientVersion='" + version + "';var inSession=" + (inSession ? "true" : "false");
}

std::string FormatHttpAnswer(const std::string& body) {
  // Content-Length counts the bytes of the body, not its characters.
  return "HTTP/1.0 200 OK\r\nServer: quvointerface\r\nContent-Type: text/javascript\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace quvo::bridge
