// The client against a scripted server: the exact bytes of its requests, and
// what it makes of well-formed and broken responses, whole and in pieces.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "kit/fake_clock.h"

#include "signalling/peer_connection_client.h"
#include "tests/signalling/client_test_support.h"
#include "tests/signalling/scripted_server.h"

namespace quvo::signalling {
namespace {

using bm::test::HttpOk;
using bm::test::LoopbackHttpServer;
using bm::test::ScriptedServer;
using bm::test::SplitAt;
using testing::ClientUnderTest;
using testing::LogCapture;
using Reply = LoopbackHttpServer::Reply;

// rfind with a start position of 0 can only match at the first character, so this is a prefix test
// that never scans the rest of the text; an empty prefix matches any text.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Returns the first recorded request that begins with the prefix, or an empty string when none
// does, so an EXPECT_EQ against the expected bytes fails with a readable difference instead of
// crashing.
std::string FindRequest(LoopbackHttpServer& server, const std::string& prefix) {
  for (const auto& request : server.Requests()) {
    if (StartsWith(request, prefix)) return request;
  }
  return "";
}

// The sign-in list includes 12, which is this client's own id, so only 3 and 5 become peers.
// Because the poll is left unanswered, no second poll follows, and the server sees exactly four
// requests: connect, one poll, the send and the sign-out.
TEST(SignallingRequestsTest, EachRequestCarriesExactlyTheseBytes) {
  ScriptedServer server([](const std::string& request) -> std::optional<Reply> {
    if (StartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[\"12\",\"3\",\"5\"]}")}};
    if (StartsWith(request, "POST /get")) return std::nullopt;  // a poll waits
    return Reply{{HttpOk("")}};
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 12, "abc123"));
  EXPECT_EQ(client.Peers(), (std::map<int, std::string>{{3, "received id from Server..."},
                                                         {5, "received id from Server..."}}));
  // Waiting for the poll to reach the server first keeps the order of the four requests fixed
  // before the send and sign-out are made.
  ASSERT_TRUE(bm::test::WaitFor([&] { return server.CountRequests("POST /get") == 1; }));
  ASSERT_TRUE(client.Send(5, "{\"a\":1}"));  // 7 bytes: Content-Length 33 + 2 + 1 + 7
  // The first "sent:0" came with the sign-in request, so the send is complete once a second one
  // appears.
  ASSERT_TRUE(client.events().WaitFor("sent:0", 2));
  client.Do([](PeerConnectionClient& c) { c.SignOut(); });
  ASSERT_TRUE(client.events().WaitFor("disconnected"));

  // The sign-in request is a bare request line with no headers or body, ended by the blank line.
  EXPECT_EQ(FindRequest(server, "GET /connect"), "GET /connect?myid=12&key=abc123&clientid= HTTP/1.0\r\n\r\n");
  EXPECT_EQ(FindRequest(server, "POST /get"),
            "POST /get?key=abc123&id=12 HTTP/1.0\r\n"
            "Accept-Language: en-US,en;q=0.5\r\n"
            "Content-Type: text/plain; charset=utf8\r\n"
            "\r\n"
            "{\"id\":12}");
  // The send carries a Content-Length, while the poll above has none; 43 is the byte count of the
  // body shown below.
  EXPECT_EQ(FindRequest(server, "POST /send"),
            "POST /send?key=abc123 HTTP/1.0\r\n"
            "Accept-Language: en-US,en;q=0.5\r\n"
            "Content-Length: 43\r\n"
            "Content-Type: text/plain; charset=utf8\r\n"
            "\r\n"
            "{\"id\":\"12\",\"replyid\":\"5\",\"message\":{\"a\":1}}");
  EXPECT_EQ(FindRequest(server, "GET /sign_out"), "GET /sign_out?peer_id=12 HTTP/1.0\r\n\r\n");
  // Four requests in total also shows that the sign-out did not start another poll.
  EXPECT_EQ(server.Requests().size(), 4u);
}

// CR, LF, ':', space, '&' and '=' in the key are percent-encoded (%0D, %0A, %3A, %20, %26, %3D),
// so the key can neither add a header line nor add a second id parameter, in the sign-in and in
// the poll alike.
TEST(SignallingRequestsTest, PageTextInTheKeyCannotChangeTheRequest) {
  ScriptedServer server([](const std::string& request) -> std::optional<Reply> {
    if (StartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[]}")}};
    if (StartsWith(request, "POST /get")) return std::nullopt;
    return Reply{{HttpOk("")}};
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 4, "k\r\nX-Evil: 1 &id=9"));
  ASSERT_TRUE(bm::test::WaitFor([&] { return server.CountRequests("POST /get") == 1; }));
  EXPECT_EQ(FindRequest(server, "GET /connect"),
            "GET /connect?myid=4&key=k%0D%0AX-Evil%3A%201%20%26id%3D9&clientid= HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(StartsWith(FindRequest(server, "POST /get"),
                         "POST /get?key=k%0D%0AX-Evil%3A%201%20%26id%3D9&id=4 HTTP/1.0\r\nAccept-Language"));
}

// Each loop iteration builds its own server on the fixed port 5000 and destroys it at the end of
// the iteration, which frees the port for the next iteration.
TEST(SignallingRequestsTest, PortZeroOrNegativeMeansPort5000) {
  for (int port : {0, -5}) {
    ScriptedServer server([](const std::string& request) -> std::optional<Reply> {
      if (StartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[]}")}};
      return std::nullopt;
    });
    // GTEST_SKIP returns from the whole test, so a taken port skips both values of the loop.
    if (!server.Start(5000)) GTEST_SKIP() << "port 5000 is taken on this machine";
    ClientUnderTest client;
    ASSERT_TRUE(client.SignIn(port, 1, "p"));
    EXPECT_EQ(server.CountRequests("GET /connect?myid=1&key=p&"), 1u);
  }
}

// Worked through the list: 3, 5 and 2147483647 (the int maximum) are kept. Five entries are logged
// as ignored: x5, -2, 2147483648 (one above the int maximum), the empty string and " 8". That
// leaves 7 and 007: both read as 7, this client's own id, and are dropped without a log record.
TEST(SignallingRequestsTest, SignInListKeepsOnlyPlainIdsOtherThanMine) {
  LogCapture log;
  ScriptedServer server([](const std::string& request) -> std::optional<Reply> {
    if (StartsWith(request, "GET /connect")) {
      return Reply{{HttpOk("{\"ids\":[\"3\",\"x5\",\"-2\",\"5\",\"7\",\"2147483648\",\"\",\" 8\",\"007\",\"2147483647\"]}")}};
    }
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 7, "ids"));
  std::map<int, std::string> peers = client.Peers();
  std::vector<int> ids;
  for (const auto& [id, note] : peers) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<int>{3, 5, 2147483647}));
  EXPECT_TRUE(log.Contains("PeerConnectionClient::ParsePeerIds() - Ignored ids that are not peer ids: "
                           "'x5', '-2', '2147483648', '', ' 8'"));
}

// A well-formed response may arrive in any pieces.
TEST(SignallingResponsesTest, ResponsesSplitAtEveryByteStillWork) {
  // Both responses are well formed; the poll's message comes from peer 3, one of the peers in the
  // sign-in list.
  const std::string signIn = HttpOk("{\"ids\":[\"3\",\"5\"]}");
  const std::string poll = HttpOk("{\"id\":\"1\",\"replyid\":\"3\",\"message\":{\"type\":\"offer\",\"sdp\":\"x\"}}");
  std::vector<size_t> everyByte;
  // The offsets run up to the longer response. SplitAt ignores any offset at or past the end of
  // the shorter one, so each response is still cut into one-byte pieces.
  for (size_t i = 1; i < std::max(signIn.size(), poll.size()); ++i) everyByte.push_back(i);
  // The count is atomic because the responder runs on the server thread while the test reads it.
  std::atomic<int> polls{0};
  ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (StartsWith(request, "GET /connect")) return Reply{SplitAt(signIn, everyByte)};
    // Only the first poll gets an answer. The second poll stays open, which is why the count
    // settles at 2.
    if (StartsWith(request, "POST /get") && polls++ == 0) return Reply{SplitAt(poll, everyByte)};
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "split"));
  EXPECT_EQ(client.Peers().size(), 2u);
  ASSERT_TRUE(client.events().WaitFor("message:3:{\"type\":\"offer\",\"sdp\":\"x\"}"));
  // The poll goes on after the piecewise response.
  ASSERT_TRUE(bm::test::WaitFor([&] { return polls.load() == 2; }));
  // The single "sent:0" event belongs to the sign-in; this test makes no send.
  EXPECT_EQ(client.events().Count("sent:0"), 1u);
  EXPECT_EQ(client.events().Count("disconnected"), 0u);
  // Each read event that ended with a piece missing says that polling paused.
  EXPECT_GE(client.events().Count("stopped:CONNECTED"), 1u);
}

// The response has no Connection header, and its Content-Length of 10 matches the body exactly.
// Closing after the bytes is the only other sign that the response is over.
TEST(SignallingResponsesTest, AServerThatClosesInsteadOfSayingSoStillEndsTheRequest) {
  const std::string noConnectionHeader = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n{\"ids\":[]}";
  ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (StartsWith(request, "GET /connect")) return Reply{{noConnectionHeader}, true};
    if (StartsWith(request, "POST /send")) return Reply{{"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}, true};
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "closing"));
  ASSERT_TRUE(client.events().WaitFor("sent:0"));
  // The send waits until the client is no longer busy, because a send made while another request
  // is in flight is refused.
  ASSERT_TRUE(bm::test::WaitFor([&] { return !client.Busy(); }));
  ASSERT_TRUE(client.Send(2, "{}"));
  ASSERT_TRUE(client.events().WaitFor("sent:0", 2));
  // Both closes leave the signalling CONNECTED: an orderly close after a complete response is not
  // a failure.
  EXPECT_EQ(client.State(), PeerConnectionClient::CONNECTED);
}

// One row of the table below. The bytes are sent in the pieces that AwkwardSplits chooses, and
// closeAfter decides whether the server then closes the connection.
struct BrokenResponse {
  const char* name;
  std::string bytes;
  bool closeAfter;
  const char* logged;  // the Error record that says why
};

std::ostream& operator<<(std::ostream& out, const BrokenResponse& c) { return out << c.name; }

// Rows with closeAfter false and bytes that could still continue must be detected from the bytes
// alone. For example, 99999999999999999999 has 20 digits and exceeds even an unsigned 64-bit
// value. The garbage row passes an explicit length so that its leading zero byte is kept.
std::vector<BrokenResponse> BrokenResponses() {
  const char* status = "PeerConnectionClient::ParseServerResponse() - Received error from server";
  const char* noLength = "PeerConnectionClient::ReadIntoBuffer() - No content length field specified by the server.";
  const char* badLength = "PeerConnectionClient::ReadIntoBuffer() - Unusable response from the server: unusable content";
  const char* cut = "PeerConnectionClient::OnClose() - The server ended the connection before its response was complete";
  return {
      {"status_500", "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true,
       status},
      {"status_404_with_body", "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found",
       true, status},
      {"no_status_number", "HTTP/1.0\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", true, status},
      {"no_content_length", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n{\"ids\":[]}", true, noLength},
      {"no_content_length_kept_open", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n{\"ids\":[]}", false, noLength},
      {"content_length_not_a_number", "HTTP/1.0 200 OK\r\nContent-Length: abc\r\nConnection: close\r\n\r\n{}", true,
       badLength},
      {"content_length_negative", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\nConnection: close\r\n\r\n{}", true,
       badLength},
      {"content_length_with_text", "HTTP/1.0 200 OK\r\nContent-Length: 2x\r\nConnection: close\r\n\r\n{}", true,
       badLength},
      {"content_length_beyond_cap", "HTTP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n{}", false, badLength},
      {"content_length_huge", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n{}", false, badLength},
      {"body_shorter_than_length",
       "HTTP/1.0 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{\"ids\":[]}", true, cut},
      {"headers_cut_short", "HTTP/1.0 200 OK\r\nContent-Len", true, cut},
      {"garbage", std::string("\x00\xff\xfe garbage \x01\r\n\x7f", 17), true, cut},
      {"nothing_at_all", "", true, cut},
      {"endless_headers", "HTTP/1.0 200 OK\r\n" + [] {
         // Each pad line is 25 bytes, and 800 of them make exactly 20000 bytes with no blank line.
         // The server keeps the connection open, so the client must give up because of size alone.
         std::string pad;
         while (pad.size() < 20000) pad += "X-Pad: aaaaaaaaaaaaaaaa\r\n";
         return pad;
       }(), false, "PeerConnectionClient::ReadIntoBuffer() - Unusable response from the server: no end of the headers"},
      {"headers_of_40_kb_then_closed", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n" + [] {
         // This loop stops at 1639 lines (40975 bytes). A blank line and the body do follow, but
         // the expected record is still "no end of the headers", so the client gives up on the
         // headers' size before it reaches that blank line.
         std::string pad;
         while (pad.size() < 40 * 1024) pad += "X-Pad: aaaaaaaaaaaaaaaa\r\n";
         return pad;
       }() + "\r\n{}", true,
       "PeerConnectionClient::ReadIntoBuffer() - Unusable response from the server: no end of the headers"},
  };
}

// Offsets at which to cut a response: none, after the first byte, inside
// "\r\n\r\n", inside "Content-Length", and every five bytes of a short one.
std::vector<std::vector<size_t>> AwkwardSplits(const std::string& bytes) {
  // Worked example for the empty response: there is no "\r\n\r\n" and no "Length", so the splits
  // are {}, {1} and an empty every-five list. SplitAt ignores offset 1 for an empty text, so every
  // round sends a single empty piece.
  std::vector<std::vector<size_t>> splits = {{}, {1}};
  size_t end = bytes.find("\r\n\r\n");
  // Cuts at end+1, end+2 and end+3 split the blank line between every pair of its four bytes.
  if (end != std::string::npos) splits.push_back({end + 1, end + 2, end + 3});
  size_t length = bytes.find("Length");
  // Offset length+3 cuts the word as "Len" and "gth", so the client never sees the header name
  // whole in one read.
  if (length != std::string::npos) splits.push_back({length + 3});
  // Five-byte cuts are made only for short responses, so the 20 KB and 40 KB rows are not sent as
  // thousands of pieces.
  if (bytes.size() <= 200) {
    std::vector<size_t> every;
    for (size_t i = 5; i < bytes.size(); i += 5) every.push_back(i);
    splits.push_back(every);
  }
  return splits;
}

class BrokenResponseTest : public ::testing::TestWithParam<BrokenResponse> {};

TEST_P(BrokenResponseTest, SignInEndsCleanlyWithDisconnected) {
  const BrokenResponse& broken = GetParam();
  for (const auto& split : AwkwardSplits(broken.bytes)) {
    SCOPED_TRACE(::testing::Message() << "pieces: " << split.size() + 1);
    // Each split gets a fresh server, so its count of connections covers that round alone. The
    // responder holds broken and split by reference, and both live through the loop body.
    ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
      if (StartsWith(request, "GET /connect")) return Reply{SplitAt(broken.bytes, split), broken.closeAfter};
      return std::nullopt;
    });
    ASSERT_TRUE(server.Start());
    // The capture is made anew each round, so the log checks below see only this round's records.
    LogCapture log;
    ClientUnderTest client;
    // Connect is used rather than SignIn, because this sign-in is expected to fail.
    client.Connect(server.port(), 1, "broken");
    ASSERT_TRUE(client.events().WaitFor("disconnected"));
    EXPECT_TRUE(log.Contains(broken.logged));
    EXPECT_EQ(client.State(), PeerConnectionClient::NOT_CONNECTED);
    EXPECT_EQ(client.events().Count("signed_in"), 0u);
    // The owner hears of the failure (it tells the page), then that the
    // signalling ended.
    EXPECT_EQ(client.events().Count("connection_failure"), 1u);
    EXPECT_EQ(client.events().Count("disconnected"), 1u);
    // Nothing is left to run: no retry, no poll.
    EXPECT_EQ(client.thread().PendingCount(), 0u);
    // A single connection shows that the client made no second attempt after the broken response.
    EXPECT_EQ(server.Connections(), 1);
  }
}

TEST_P(BrokenResponseTest, LongPollEndsCleanlyWithDisconnected) {
  const BrokenResponse& broken = GetParam();
  // A long poll closed with no byte at all is polled again (see below); only
  // several of them in a row, each at once, end the signalling
  // (LongPollsClosedAtOnceWithoutAByteEndTheSignalling).
  if (broken.bytes.empty()) GTEST_SKIP() << "polled again: ALongPollClosedWithoutAResponseIsPolledAgain";
  for (const auto& split : AwkwardSplits(broken.bytes)) {
    SCOPED_TRACE(::testing::Message() << "pieces: " << split.size() + 1);
    ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
      if (StartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[\"2\"]}")}};
      if (StartsWith(request, "POST /get")) return Reply{SplitAt(broken.bytes, split), broken.closeAfter};
      return std::nullopt;
    });
    ASSERT_TRUE(server.Start());
    ClientUnderTest client;
    ASSERT_TRUE(client.SignIn(server.port(), 1, "broken"));
    ASSERT_TRUE(client.events().WaitFor("disconnected"));
    EXPECT_EQ(client.State(), PeerConnectionClient::NOT_CONNECTED);
    EXPECT_EQ(client.events().Count("connection_failure"), 1u);
    EXPECT_EQ(client.events().Count("disconnected"), 1u);
    // Bytes that partly parse must still deliver no message to the owner.
    for (const auto& event : client.events().Events()) EXPECT_FALSE(StartsWith(event, "message:")) << event;
    EXPECT_EQ(client.thread().PendingCount(), 0u);
    // One poll only: the failure ends the signalling instead of polling again.
    EXPECT_EQ(server.CountRequests("POST /get"), 1u);
  }
}

// The row name becomes the test name, so each name may use only letters, digits and underscores,
// as all of them do.
INSTANTIATE_TEST_SUITE_P(Table, BrokenResponseTest, ::testing::ValuesIn(BrokenResponses()),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that ends a long poll it has nothing for, without a byte of
// response, is polled again after the poll delay; signalling goes on and the
// next response is delivered.
TEST(SignallingResponsesTest, ALongPollClosedWithoutAResponseIsPolledAgain) {
  LogCapture log;
  talk_base::ScopedFakeClock clock;
  std::atomic<int> polls{0};
  ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (StartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[\"2\"]}")}};
    if (StartsWith(request, "POST /get")) {
      int n = polls++;
      // Polls 0 and 1 get one empty piece and are then closed. Poll 2 gets the message, and any
      // later poll is left open.
      if (n < 2) return Reply{{""}, true};  // closed, nothing said
      if (n == 2) return Reply{{HttpOk("{\"id\":\"1\",\"replyid\":\"2\",\"message\":{\"a\":1}}")}};
    }
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "quiet"));
  for (int expected = 2; expected <= 3; ++expected) {
    // The next poll waits for its delay.
    ASSERT_TRUE(bm::test::WaitFor([&] { return polls.load() == expected - 1 && client.thread().PendingCount() == 1; }));
    // Both empty closes happen with no fake time passing in between, and two in a row still leave
    // the signalling running.
    clock.AdvanceTime(PeerConnectionClient::kPollDelayMs);
    ASSERT_TRUE(bm::test::WaitFor([&] { return polls.load() == expected; }));
  }
  ASSERT_TRUE(client.events().WaitFor("message:2:{\"a\":1}"));
  EXPECT_EQ(client.events().Count("disconnected"), 0u);
  EXPECT_EQ(client.State(), PeerConnectionClient::CONNECTED);
  // One record is written for each of the two empty closes.
  EXPECT_EQ(log.Count("The server closed the long poll without a response; polling again"), 2u);
}

// Long-poll responses that are sound HTTP but whose sender or message cannot
// be used: dropped with a log record; the poll goes on.
struct BadEnvelope {
  const char* name;
  std::string body;
  const char* logged;
};

std::ostream& operator<<(std::ostream& out, const BadEnvelope& c) { return out << c.name; }

class BadEnvelopeTest : public ::testing::TestWithParam<BadEnvelope> {};

// The first poll gets the bad body and the second gets a good message from peer 4. Seeing that
// message proves the poll went on after the bad one.
TEST_P(BadEnvelopeTest, IsDroppedAndPollingGoesOn) {
  LogCapture log;
  const BadEnvelope& bad = GetParam();
  std::atomic<int> polls{0};
  ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (StartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[]}")}};
    if (StartsWith(request, "POST /get")) {
      int n = polls++;
      if (n == 0) return Reply{{HttpOk(bad.body)}};
      if (n == 1) return Reply{{HttpOk("{\"id\":\"1\",\"replyid\":\"4\",\"message\":{\"ok\":1}}")}};
    }
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "envelope"));
  ASSERT_TRUE(client.events().WaitFor("message:4:{\"ok\":1}"));
  // Every message or peer_gone event is checked, not only the last, so the bad envelope must have
  // produced neither.
  for (const auto& event : client.events().Events()) {
    if (StartsWith(event, "message:") || StartsWith(event, "peer_gone:")) {
      EXPECT_EQ(event, "message:4:{\"ok\":1}");
    }
  }
  EXPECT_TRUE(log.Contains(bad.logged));
  EXPECT_EQ(client.State(), PeerConnectionClient::CONNECTED);
}

// In sender_is_this_client, replyid 1 equals the id 1 that the test signs in with. The
// sender_unquoted row checks only the start of the record. The two cut-off bodies stop before a
// closing quote or brace.
INSTANTIATE_TEST_SUITE_P(
    Table, BadEnvelopeTest,
    ::testing::Values(
        BadEnvelope{"sender_not_a_number", "{\"replyid\":\"abc\",\"message\":{\"a\":1}}", "sender is not a peer id: 'abc'"},
        BadEnvelope{"sender_negative", "{\"replyid\":\"-1\",\"message\":{\"a\":1}}", "sender is not a peer id: '-1'"},
        BadEnvelope{"sender_too_large", "{\"replyid\":\"2147483648\",\"message\":{\"a\":1}}",
                    "sender is not a peer id: '2147483648'"},
        BadEnvelope{"sender_empty", "{\"replyid\":\"\",\"message\":{\"a\":1}}", "sender is not a peer id: ''"},
        BadEnvelope{"sender_unquoted", "{\"replyid\":5,\"message\":{\"a\":1}}", "sender is not a peer id"},
        BadEnvelope{"sender_cut_off", "{\"replyid", "sender is not a peer id: ''"},
        BadEnvelope{"sender_is_this_client", "{\"replyid\":\"1\",\"message\":{\"a\":1}}",
                    "Dropped a message that names this client as its sender"},
        BadEnvelope{"no_sender", "{\"id\":\"1\",\"message\":{\"a\":1}}", "A long-poll response without a sender"},
        BadEnvelope{"no_message", "{\"id\":\"1\",\"replyid\":\"4\"}", "from peer 4 without a message"},
        BadEnvelope{"message_object_cut_off", "{\"id\":\"1\",\"replyid\":\"4\",\"message\":{\"a\":1",
                    "from peer 4 without a message"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quvo::signalling

namespace quvo::signalling {
namespace {

TEST(SignallingRequestsTest, ASecondSendWhileOneIsInFlightIsRefusedAndTheFirstGoesOn) {
  ScriptedServer server([](const std::string& request) -> std::optional<Reply> {
    if (StartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[\"2\"]}")}};
    if (StartsWith(request, "POST /send")) return Reply{{HttpOk("")}};
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "busy"));
  // The flags start opposite to their expected values, so a call that never ran fails the
  // expectations instead of passing by default.
  bool first = false, second = true, busy = false;
  client.Do([&](PeerConnectionClient& c) {
    first = c.SendToPeer(2, "{\"n\":1}");
    busy = c.IsControlSocketBusy();
    second = c.SendToPeer(2, "{\"n\":2}");
  });
  EXPECT_TRUE(first);
  EXPECT_TRUE(busy);
  EXPECT_FALSE(second);
  // The second "sent:0" event belongs to the first send; the refused one reports nothing.
  ASSERT_TRUE(client.events().WaitFor("sent:0", 2));
  EXPECT_EQ(client.State(), PeerConnectionClient::CONNECTED);
  ASSERT_EQ(server.CountRequests("POST /send"), 1u);
  // The one send that reached the server carries the first message, n 1.
  EXPECT_NE(FindRequest(server, "POST /send").find("\"message\":{\"n\":1}}"), std::string::npos);
}

// The reply sends no bytes and closes with its third flag set. The client reports that as
// sent:ECONNRESET.
TEST(SignallingRequestsTest, ASendCutOffByTheServerReportsTheError) {
  ScriptedServer server([](const std::string& request) -> std::optional<Reply> {
    if (StartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[\"2\"]}")}};
    if (StartsWith(request, "POST /send")) return Reply{{}, true, true};
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "reset"));
  ASSERT_TRUE(client.Send(2, "{}"));
  ASSERT_TRUE(client.events().WaitFor("sent:" + std::to_string(ECONNRESET)));
  // A failed send alone leaves the signalling CONNECTED, with no disconnect event.
  EXPECT_EQ(client.State(), PeerConnectionClient::CONNECTED);
  EXPECT_EQ(client.events().Count("disconnected"), 0u);
}

TEST(SignallingRequestsTest, ConnectMessageCarriesTheLogin) {
  ScriptedServer server([](const std::string& request) -> std::optional<Reply> {
    if (StartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[]}")}};
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  client.Do([&](PeerConnectionClient& c) {
    // The key contains a space, which the expected request shows as %20, and the id 31 appears as
    // myid.
    SignallingServerLogin login{"127.0.0.1", server.port(), 31, "by message"};
    talk_base::Thread::Current()->Post(&c, PeerConnectionClient::kMsgConnectToServer,
                                       new SignallingServerLoginData(login));
  });
  ASSERT_TRUE(client.events().WaitFor("signed_in"));
  EXPECT_EQ(server.CountRequests("GET /connect?myid=31&key=by%20message&clientid= "), 1u);
}

// The server is held in a unique_ptr so that it can be destroyed halfway through the test.
TEST(SignallingRequestsTest, ALongPollRefusedByAVanishedServerEndsWithDisconnected) {
  LogCapture log;
  talk_base::ScopedFakeClock clock;
  auto server = std::make_unique<ScriptedServer>([](const std::string& request) -> std::optional<Reply> {
    if (StartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[]}")}};
    // This reply has no "id" field, yet it is still delivered as a message from peer 2.
    if (StartsWith(request, "POST /get")) return Reply{{HttpOk("{\"replyid\":\"2\",\"message\":{\"a\":1}}")}};
    return std::nullopt;
  });
  ASSERT_TRUE(server->Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server->port(), 1, "gone"));
  ASSERT_TRUE(client.events().WaitFor("message:2:{\"a\":1}"));
  // The next poll waits for its delay; the server goes away meanwhile.
  ASSERT_TRUE(bm::test::WaitFor([&] { return client.thread().PendingCount() == 1; }));
  // The server is destroyed before the clock is advanced, so that poll starts only after nothing
  // is listening on the port any more.
  server.reset();
  clock.AdvanceTime(PeerConnectionClient::kPollDelayMs);
  ASSERT_TRUE(client.events().WaitFor("disconnected"));
  // The record shows which path in the client handled the failure of the new poll's socket.
  EXPECT_TRUE(log.Contains("PeerConnectionClient::OnClose() - socket != controlSocket_.get()"));
  EXPECT_EQ(client.events().Count("connection_failure"), 1u);
  EXPECT_EQ(client.State(), PeerConnectionClient::NOT_CONNECTED);
}

}  // namespace
}  // namespace quvo::signalling
