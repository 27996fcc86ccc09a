/*
 * Builds the texts of the client's four requests and reads the server's responses by plain string
 * search, with jsoncpp used only to recognise an offer. FrameResponse takes the bytes gathered so
 * far and decides whether a response is whole, still arriving or broken, holding it to
 * kMaxHeaderBytes and kMaxResponseBytes. The extractors (ResponseStatus, ParsePeerIdList,
 * ReplyIdText, CutPeerMessage) search a response's text for fixed keys and quotes. No state is
 * kept between calls besides constant tables.
 */
#include "signalling/signalling_protocol.h"

#include <json/json.h>

#include <cctype>
#include <climits>
#include <exception>
#include <memory>

namespace quvo::signalling {
namespace {

// Each header marker begins with CRLF, so a name is matched only at the start of a header line:
// "X-Content-Length: 5" does not match. The match is case-sensitive, so a lowercase
// "content-length" is not found.
const char kHeaderEnd[] = "\r\n\r\n";
const char kContentLength[] = "\r\nContent-Length: ";
const char kConnection[] = "\r\nConnection: ";

// The value of a header (its text up to the next CRLF), searched only within
// the header block; nullopt when the header is absent.
std::optional<std::string> HeaderValue(const std::string& buffer, size_t headerEnd, const char* name) {
  std::string key = name;
  size_t at = buffer.find(key);
  // Only the first occurrence in the buffer counts. When it lies at or after headerEnd it is in
  // the body, and the header is treated as absent.
  if (at == std::string::npos || at >= headerEnd) return std::nullopt;
  size_t start = at + key.size();
  size_t end = buffer.find("\r\n", start);
  if (end == std::string::npos) return std::nullopt;
  return buffer.substr(start, end - start);
}

bool IsPlainDecimal(const std::string& text) {
  // Empty text and any non-digit are refused before stoul or stoll see the text, since those would
  // skip leading blanks and accept a sign.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string EncodeQueryValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The loop variable is unsigned, so bytes above 0x7F give valid table indices and isalnum never
  // gets a negative value. For example, a space (0x20) becomes "%20" and byte 0xC3 becomes "%C3".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string SignInRequest(int myId, const std::string& key, const std::string& clientId) {
  return "GET /connect?myid=" + std::to_string(myId) + "&key=" + EncodeQueryValue(key) +
         "&clientid=" + EncodeQueryValue(clientId) + " HTTP/1.0\r\n\r\n";
}

std::string HangingGetRequest(const std::string& key, int myId) {
  return "POST /get?key=" + EncodeQueryValue(key) + "&id=" + std::to_string(myId) +
         " HTTP/1.0\r\nAccept-Language: en-US,en;q=0.5\r\nContent-Type: text/plain; charset=utf8\r\n\r\n"
         "{\"id\":" + std::to_string(myId) + "}";
}

std::string SendBody(int myId, int peerId, const std::string& message) {
  // message is inserted unquoted and unescaped, so it must already be a JSON value. The ids are
  // written as quoted decimal strings.
  return "{\"id\":\"" + std::to_string(myId) + "\",\"replyid\":\"" + std::to_string(peerId) +
         "\",\"message\":" + message + "}";
}

std::string SendRequest(const std::string& key, int myId, int peerId, const std::string& message) {
  std::string body = SendBody(myId, peerId, message);
  // Content-Length is the body's size in bytes, as std::string counts it.
  return "POST /send?key=" + EncodeQueryValue(key) +
         " HTTP/1.0\r\nAccept-Language: en-US,en;q=0.5\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf8\r\n\r\n" + body;
}

std::string SignOutRequest(int myId) {
  return "GET /sign_out?peer_id=" + std::to_string(myId) + " HTTP/1.0\r\n\r\n";
}

ResponseFraming FrameResponse(const std::string& buffer) {
  ResponseFraming framing;
  size_t headerEnd = buffer.find(kHeaderEnd);
  // However the bytes arrived: a header end beyond the cap is none.
  if (headerEnd != std::string::npos && headerEnd > kMaxHeaderBytes) headerEnd = std::string::npos;
  // With no usable header end, the response stays incomplete while it is small. For example, 10 KB
  // without a blank line waits for more, but 17 KB is malformed.
  if (headerEnd == std::string::npos) {
    if (buffer.size() > kMaxHeaderBytes) {
      framing.kind = ResponseFraming::kMalformed;
      framing.problem = "no end of the headers within " + std::to_string(kMaxHeaderBytes) + " bytes";
    }
    return framing;
  }
  framing.headerEnd = headerEnd;
  std::optional<std::string> length = HeaderValue(buffer, headerEnd, kContentLength);
  // A response without Content-Length is not read until the connection closes; it is malformed.
  // noContentLength lets the caller tell this case apart from a bad value.
  if (!length) {
    framing.kind = ResponseFraming::kMalformed;
    framing.noContentLength = true;
    framing.problem = "no content length field";
    return framing;
  }
  // The body may use only what the response cap leaves after the headers and the 4-byte separator.
  // With headerEnd 100, bodyRoom is 1048576 - 104 = 1048472. The condition keeps the unsigned
  // subtraction from wrapping.
  size_t bodyRoom = kMaxResponseBytes > headerEnd + 4 ? kMaxResponseBytes - headerEnd - 4 : 0;
  // The order matters. The digit check and the limit of 9 digits (at most 999999999) run first, so
  // stoul can neither throw nor overflow.
  if (!IsPlainDecimal(*length) || length->size() > 9 || std::stoul(*length) > bodyRoom) {
    framing.kind = ResponseFraming::kMalformed;
    framing.problem = "unusable content length '" + length->substr(0, 32) + "'";
    return framing;
  }
  framing.contentLength = std::stoul(*length);
  // Bytes beyond the announced body do not stop completion. For example, headerEnd 100 with length
  // 50 is complete from 154 bytes on.
  if (buffer.size() < headerEnd + 4 + framing.contentLength) return framing;
  framing.kind = ResponseFraming::kComplete;
  std::optional<std::string> connection = HeaderValue(buffer, headerEnd, kConnection);
  // Only the exact, case-sensitive value "close" sets the flag.
  framing.connectionClose = connection && *connection == "close";
  return framing;
}

int ResponseStatus(const std::string& response) {
  size_t blank = response.find(' ');
  if (blank == std::string::npos) return 0;
  int status = 0;
  // At most 9 digits are read, so the int cannot overflow. "HTTP/1.0 200 OK" gives 200, and
  // "HTTP/1.0 OK" gives 0.
  for (size_t i = blank + 1; i < response.size() && i < blank + 10; ++i) {
    char c = response[i];
    if (c < '0' || c > '9') break;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::optional<int> ParsePeerId(const std::string& text) {
  if (!IsPlainDecimal(text)) return std::nullopt;
  // Leading zeros are harmless; only the value must fit.
  size_t first = text.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  // More than 10 significant digits cannot fit an int. Ten digits fit a long long and are then
  // compared with INT_MAX. For example, "0002147483648" is refused, while "007" gives 7.
  if (text.size() - first > 10) return std::nullopt;
  long long value = std::stoll(text.substr(first));
  if (value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::map<int, std::string> ParsePeerIdList(const std::string& body, int myId, std::string* rejected) {
  std::map<int, std::string> peers;
  size_t key = body.find("ids");
  if (key == std::string::npos) return peers;
  size_t pos = body.find('"', key);
  if (pos == std::string::npos) return peers;
  // The first quote after "ids" closes the key itself, as in {"ids":["2","3"]}. Every later pair
  // of quotes up to the end of the body is then read as one entry.
  ++pos;
  while (true) {
    size_t open = body.find('"', pos);
    if (open == std::string::npos) break;
    size_t close = body.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string text = body.substr(open + 1, close - open - 1);
    pos = close + 1;
    std::optional<int> id = ParsePeerId(text);
    if (!id) {
      if (rejected) {
        if (!rejected->empty()) *rejected += ", ";
        *rejected += "'" + text.substr(0, 32) + "'";
      }
      continue;
    }
    // The map is keyed by id, so duplicates collapse into one entry. For example,
    // ["2","x","1","2"] with myId 1 gives {2} and rejected "'x'".
    if (*id != myId) peers[*id] = "received id from Server...";
  }
  return peers;
}

std::optional<std::string> ReplyIdText(const std::string& body) {
  size_t key = body.find("replyid");
  if (key == std::string::npos) return std::nullopt;
  size_t keyEnd = body.find('"', key);
  if (keyEnd == std::string::npos) return std::string();
  // The +3 steps over the closing quote, the colon and the opening quote, which assumes the
  // compact form "replyid":"2". With a blank before the value, the text found is empty.
  size_t start = keyEnd + 3;
  if (start > body.size()) return std::string();
  size_t end = body.find('"', start);
  if (end == std::string::npos) return std::string();
  return body.substr(start, end - start);
}

std::optional<std::string> CutPeerMessage(const std::string& response) {
  size_t first = response.find('{');
  if (first != std::string::npos) {
    size_t second = response.find('{', first + 1);
    if (second != std::string::npos) {
      size_t close = response.find('}', second);
      if (close == std::string::npos) return std::nullopt;
      // The second "{" opens the envelope's inner object. The message is cut at the first "}"
      // after it, so a nested object ends the message at its own closing brace.
      return response.substr(second, close - second + 1);
    }
  }
  // No inner object: the message is a plain string (the server's BYE).
  size_t key = response.find("\"message\"");
  if (key == std::string::npos) return std::nullopt;
  // 9 is the length of "message" together with its two quotes. Blanks, tabs and the colon after it
  // are skipped to reach the value's opening quote.
  size_t pos = key + 9;
  while (pos < response.size() && (response[pos] == ' ' || response[pos] == ':' || response[pos] == '\t')) ++pos;
  if (pos >= response.size() || response[pos] != '"') return std::nullopt;
  size_t end = response.find('"', pos + 1);
  if (end == std::string::npos) return std::nullopt;
  return response.substr(pos + 1, end - pos - 1);
}

bool IsOfferMessage(const std::string& message) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value json;
  std::string errors;
  try {
    if (!reader->parse(message.data(), message.data() + message.size(), &json, &errors)) return false;
  } catch (const std::exception&) {
    return false;  // nested too deeply
  }
  // isObject is tested first because jsoncpp's operator[] with a member name is only valid on an
  // object or a null value.
  return json.isObject() && json["type"].isString() && json["type"].asString() == "offer";
}

std::string FixCandidateGeneration(const std::string& message) {
  static const std::string kCandidatePrefix = "{\"type\":\"candidate\"";
  std::string compact;
  for (char c : message) {
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    // Copying stops once the compacted text is as long as the prefix, so a long message is not
    // copied whole. A shorter message never matches and is returned unchanged.
    if (compact.size() >= kCandidatePrefix.size()) break;
  }
  if (compact.compare(0, kCandidatePrefix.size(), kCandidatePrefix) != 0) return message;
  size_t start = message.find("generation");
  if (start == std::string::npos) return message;
  size_t end = message.find_first_of("\"\\", start);
  if (end == std::string::npos) return message;
  std::string fixed = message;
  // Only the first "generation" in the text is used. For example, "... typ host generation 2 ufrag
  // ab\"" becomes "... typ host generation 0\"", dropping what followed up to the quote.
  fixed.replace(start, end - start, "generation 0");
  return fixed;
}

}  // namespace quvo::signalling
