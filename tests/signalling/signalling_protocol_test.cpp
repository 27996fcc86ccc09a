// The pure pieces of the protocol: request texts, response framing and the
// parts read out of responses.
#include "signalling/signalling_protocol.h"

#include <gtest/gtest.h>

namespace quvo::signalling {
namespace {

// Each case pairs a raw value with its expected encoding. Unreserved characters (letters, digits,
// '-', '_', '.', '~') pass through, and every other byte becomes %XX with uppercase hex. That
// keeps CR/LF, '&', '=', '%', '?', '#' and '/' from ending or splitting the query or the request
// line. Example: the two-byte string "\0\xff" gives "%00%FF", and the two UTF-8 bytes of é are
// escaped separately.
TEST(SignallingProtocolTest, QueryValuesAreEncodedSoTheyStayInsideTheQuery) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc123", "abc123"},
      {"A-Z_a.z~0", "A-Z_a.z~0"},
      {"", ""},
      {"a b", "a%20b"},
      {"k\r\nHost: x", "k%0D%0AHost%3A%20x"},
      {"x&id=9", "x%26id%3D9"},
      {"50%?#/", "50%25%3F%23%2F"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQueryValue(c.in), c.out) << c.in;
}

// The body is 33 fixed characters plus the decimal id, the reply id and the message text inserted
// unquoted. For id 12, replyid 5 and message "1234567" that is 33 + 2 + 1 + 7 = 43, which must be
// the Content-Length, and everything after the blank line must be exactly that body.
TEST(SignallingProtocolTest, SendRequestLengthIsTheBodysExactLength) {
  EXPECT_EQ(SendBody(12, 5, "1234567"), "{\"id\":\"12\",\"replyid\":\"5\",\"message\":1234567}");
  EXPECT_EQ(SendBody(12, 5, "1234567").size(), 33u + 2 + 1 + 7);
  // Zero ids and an empty message still add one digit for each id to the 33 fixed characters,
  // giving 35.
  EXPECT_EQ(SendBody(0, 0, "").size(), 33u + 1 + 1);
  std::string request = SendRequest("k", 12, 5, "1234567");
  EXPECT_NE(request.find("\r\nContent-Length: 43\r\n"), std::string::npos);
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), SendBody(12, 5, "1234567"));
}

// Only plain ASCII digit strings are accepted, leading zeros included, so "0000000000002" is 2.
// Any sign, blank, exponent, hex prefix or value above 2147483647 gives nullopt, so "2147483648"
// fails.
TEST(SignallingProtocolTest, PeerIdsArePlainDecimalsThatFitAnInt) {
  struct Case {
    std::string text;
    std::optional<int> id;
  } cases[] = {
      {"0", 0}, {"7", 7}, {"007", 7}, {"2147483647", 2147483647}, {"0000000000002", 2},
      {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt}, {"-1", std::nullopt},
      {"+1", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePeerId(c.text), c.id) << "'" << c.text << "'";
}

// kIncomplete means more bytes are needed, and kComplete means the headers and the full
// Content-Length body are present. Only kComplete results are checked for length and close, and
// every kMalformed result must carry a non-empty problem text.
TEST(SignallingProtocolTest, ResponseFraming) {
  using K = ResponseFraming::Kind;
  struct Case {
    std::string bytes;
    K kind;
    // Headers are read only before the first blank line, so a Content-Length in the body leaves
    // the header section without one and is expected to be malformed. An empty, negative, 1048577
    // or beyond-64-bit length is rejected. kMaxHeaderBytes bytes without a blank line is still
    // incomplete, and one byte more is malformed.
    size_t contentLength;
    // Only the exact value "close" counts; "Connection: closed" leaves this false.
    bool connectionClose;
  } cases[] = {
      {"", K::kIncomplete, 0, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n", K::kIncomplete, 0, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{", K::kIncomplete, 2, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", K::kComplete, 2, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", K::kComplete, 2, true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: closed\r\n\r\n{}", K::kComplete, 2, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", K::kComplete, 0, false},
      // A length or connection header in the body does not count.
      {"HTTP/1.0 200 OK\r\n\r\n\r\nContent-Length: 0\r\n", K::kMalformed, 0, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n\r\nConnection: close\r\n", K::kComplete, 0, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: \r\n\r\n", K::kMalformed, 0, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", K::kMalformed, 0, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n", K::kMalformed, 0, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\n", K::kMalformed, 0, false},
      {std::string(kMaxHeaderBytes + 1, 'x'), K::kMalformed, 0, false},
      {std::string(kMaxHeaderBytes, 'x'), K::kIncomplete, 0, false},
  };
  for (const auto& c : cases) {
    ResponseFraming framing = FrameResponse(c.bytes);
    EXPECT_EQ(framing.kind, c.kind) << c.bytes.substr(0, 80);
    if (c.kind == K::kComplete) {
      EXPECT_EQ(framing.contentLength, c.contentLength) << c.bytes;
      EXPECT_EQ(framing.connectionClose, c.connectionClose) << c.bytes;
    }
    if (c.kind == K::kMalformed) {
      EXPECT_FALSE(framing.problem.empty());
    }
  }
}

// The status is the digits right after the first space. No space, or no digit there, gives 0. The
// overflowing case expects 200000000, the first nine digits of the longer number.
TEST(SignallingProtocolTest, StatusIsTheNumberAfterTheFirstBlank) {
  EXPECT_EQ(ResponseStatus("HTTP/1.0 200 OK\r\n"), 200);
  EXPECT_EQ(ResponseStatus("HTTP/1.1 500 Error"), 500);
  EXPECT_EQ(ResponseStatus("HTTP/1.0\r\n"), 0);
  EXPECT_EQ(ResponseStatus("HTTP/1.0 OK 200"), 0);
  EXPECT_EQ(ResponseStatus("HTTP/1.0 2000000000000000000000"), 200000000);
  EXPECT_EQ(ResponseStatus(""), 0);
}

// The own id 7 is dropped from the "ids" array, and each other id maps to a fixed status text.
// rejected stays empty when every id parses.
TEST(SignallingProtocolTest, SignInBodyGivesThePeersOtherThanMe) {
  std::string rejected;
  auto peers = ParsePeerIdList("{\"ids\":[\"3\",\"5\",\"7\"]}", 7, &rejected);
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers.count(3), 1u);
  EXPECT_EQ(peers.count(5), 1u);
  EXPECT_EQ(peers[3], "received id from Server...");
  EXPECT_TRUE(rejected.empty());
  // A body with no "ids" key, or one cut off inside the key or the array, gives an empty map, and
  // rejected may be null.
  EXPECT_TRUE(ParsePeerIdList("{\"peers\":[\"3\"]}", 7, &rejected).empty());
  EXPECT_TRUE(ParsePeerIdList("", 7, nullptr).empty());
  EXPECT_TRUE(ParsePeerIdList("{\"ids", 7, nullptr).empty());
  EXPECT_TRUE(ParsePeerIdList("{\"ids\":[\"3", 7, nullptr).empty());
}

// nullopt comes only when the key is absent. A present key whose value or closing quote is missing
// gives an empty string.
TEST(SignallingProtocolTest, SenderIsTheQuotedValueOfReplyId) {
  EXPECT_EQ(ReplyIdText("{\"id\":\"1\",\"replyid\":\"42\",\"message\":{}}"), "42");
  EXPECT_EQ(ReplyIdText("{\"id\":\"1\"}"), std::nullopt);
  EXPECT_EQ(ReplyIdText("{\"replyid"), "");
  EXPECT_EQ(ReplyIdText("{\"replyid\""), "");
  EXPECT_EQ(ReplyIdText("{\"replyid\":\"7"), "");
}

// The text may still carry HTTP headers. An object value comes back whole with its braces, a
// string value comes back without quotes, and blanks around the colon are allowed. An unclosed
// object or string, a number, or a missing key gives nullopt.
TEST(SignallingProtocolTest, MessageIsTheInnerObjectOrThePlainString) {
  struct Case {
    std::string response;
    std::optional<std::string> message;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n{\"id\":\"1\",\"replyid\":\"2\",\"message\":{\"type\":\"offer\",\"sdp\":\"v=0\"}}",
       "{\"type\":\"offer\",\"sdp\":\"v=0\"}"},
      {"{\"replyid\":\"2\",\"message\":\"BYE\"}", "BYE"},
      {"{\"replyid\":\"2\",\"message\" : \"BYE\"}", "BYE"},
      {"{\"replyid\":\"2\"}", std::nullopt},
      {"{\"replyid\":\"2\",\"message\":{\"a\":1", std::nullopt},
      {"{\"replyid\":\"2\",\"message\":\"BYE", std::nullopt},
      {"{\"replyid\":\"2\",\"message\":17}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CutPeerMessage(c.response), c.message) << c.response;
}

// The rewrite happens only when "type":"candidate" comes before the text. The number after
// "generation " becomes 0, and the rest of that string up to the next quote or backslash is
// dropped, so " ufrag y" goes and the escaped quote stays. An unterminated string is left as it
// is.
TEST(SignallingProtocolTest, CandidateGenerationBecomesZero) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{\"type\":\"candidate\",\"candidate\":\"a generation 3\"}",
       "{\"type\":\"candidate\",\"candidate\":\"a generation 0\"}"},
      {"{ \"type\" :\n \"candidate\", \"c\":\"x generation 12 ufrag y\\\"\"}",
       "{ \"type\" :\n \"candidate\", \"c\":\"x generation 0\\\"\"}"},
      // Only candidates, only up to the next quote or backslash.
      {"{\"type\":\"offer\",\"sdp\":\"generation 3\"}", "{\"type\":\"offer\",\"sdp\":\"generation 3\"}"},
      {"{\"candidate\":\"a generation 3\",\"type\":\"candidate\"}",
       "{\"candidate\":\"a generation 3\",\"type\":\"candidate\"}"},
      {"{\"type\":\"candidate\",\"candidate\":\"no gen\"}", "{\"type\":\"candidate\",\"candidate\":\"no gen\"}"},
      {"{\"type\":\"candidate\",\"c\":\"generation 3", "{\"type\":\"candidate\",\"c\":\"generation 3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FixCandidateGeneration(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quvo::signalling
