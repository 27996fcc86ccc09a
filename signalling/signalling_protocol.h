#pragma once
// The HTTP/1.0 texts of the signalling protocol: the four requests the client
// sends, and the pieces it reads out of the server's responses. Pure
// functions, usable from any thread.
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace quvo::signalling {

// Largest response the client keeps: headers and body together. A server
// that announces or sends more is treated as broken.
constexpr size_t kMaxResponseBytes = 1024 * 1024;
// Largest header block; a response without a header end within it is broken.
constexpr size_t kMaxHeaderBytes = 16 * 1024;

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~, so that text from
// the page can never end the request line or add a header.
std::string EncodeQueryValue(const std::string& value);

std::string SignInRequest(int myId, const std::string& key, const std::string& clientId);
std::string HangingGetRequest(const std::string& key, int myId);
// The body: {"id":"<myId>","replyid":"<peerId>","message":<message>}.
std::string SendBody(int myId, int peerId, const std::string& message);
std::string SendRequest(const std::string& key, int myId, int peerId, const std::string& message);
std::string SignOutRequest(int myId);

// How far a response has arrived.
struct ResponseFraming {
  enum Kind { kIncomplete, kComplete, kMalformed } kind = kIncomplete;
  size_t headerEnd = 0;      // offset of "\r\n\r\n"
  size_t contentLength = 0;  // when complete
  bool connectionClose = false;
  bool noContentLength = false;  // malformed because the header is missing
  std::string problem;           // when malformed: what is wrong, for the log
};

// Looks at the bytes received so far. Complete once the headers and
// Content-Length bytes of body are there; malformed when the header end does
// not come within kMaxHeaderBytes, when Content-Length is missing, not a
// plain decimal, or larger than the cap.
ResponseFraming FrameResponse(const std::string& buffer);

// The number after the first blank of the status line; 0 when there is none.
int ResponseStatus(const std::string& response);

// A peer id as the server writes it: plain decimal digits (no sign, no
// blanks) that fit an int. Anything else is refused.
std::optional<int> ParsePeerId(const std::string& text);

// The quoted texts after the key "ids" of a sign-in body, in order. Each is
// a peer id unless it is not a valid id (listed in *rejected) or equals myId.
std::map<int, std::string> ParsePeerIdList(const std::string& body, int myId, std::string* rejected);

// The quoted value of "replyid" in a long-poll body; nullopt without the key.
std::optional<std::string> ReplyIdText(const std::string& body);

// The sender's message inside a long-poll response: from the response's
// second "{" up to the first "}" after it; without an inner object, the
// quoted string value of "message" (BYE); nullopt when there is neither.
std::optional<std::string> CutPeerMessage(const std::string& response);

// A session description of type "offer": a JSON object whose member "type"
// is the text offer. Any other text (also one that is not JSON) is not.
bool IsOfferMessage(const std::string& message);

// A candidate message (its text without whitespace begins with
// {"type":"candidate"): the text from "generation" up to the next double
// quote or backslash becomes "generation 0". Other messages are returned
// as they are.
std::string FixCandidateGeneration(const std::string& message);

}  // namespace quvo::signalling
