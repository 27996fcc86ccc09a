// The time limit of a peer's connecting: a connection whose ICE never
// connects (nor fails) is deleted when the limit is up and the page hears
// CONNDN; a connection that connected is left alone. A manual clock drives
// the limit; the connections, ICE on loopback and the signalling are real.
#include <gtest/gtest.h>
#include <json/json.h>

#include "kit/fake_clock.h"
#include "tests/app/conductor_fixture.h"
#include "tests/app/page.h"
#include "tests/bridge/ws_test_client.h"

namespace quvo::app {
namespace {

using bm::test::ConductorFixture;

// Peer 2's answer to an offer: the offer's transport turned round, without
// a single candidate and without the end of candidates.
std::string AnswerWithoutCandidates(const std::string& offer) {
  std::string answer;
  for (size_t start = 0; start < offer.size();) {
    size_t end = offer.find("\r\n", start);
    std::string line = offer.substr(start, end - start);
    start = end == std::string::npos ? offer.size() : end + 2;
    if (line.rfind("a=candidate:", 0) == 0 || line.rfind("a=end-of-candidates", 0) == 0) continue;
    if (line == "a=setup:actpass") line = "a=setup:active";
    if (line.rfind("a=ice-ufrag:", 0) == 0) line = "a=ice-ufrag:peer2";
    if (line.rfind("a=ice-pwd:", 0) == 0) line = "a=ice-pwd:peer2peer2peer2peer2peer2pw";
    answer += line + "\r\n";
  }
  return answer;
}

// A peer that answers but passes no candidates (and never says it sent its
// last): libnice never reports failed, ICE stays unconnected. When the limit
// is up, not before, the connection goes and the page hears CONNDN.
TEST_F(ConductorFixture, AConnectionWhoseIceNeverConnectsGoesWhenTheTimeLimitIsUp) {
  talk_base::ScopedFakeClock clock;
  // Peer 2 is there before this client signs in, so this client offers.
  bm::test::HttpExchange(server_.port(), "GET /connect?myid=2&key=jam&clientid= HTTP/1.0\r\n\r\n",
                         std::chrono::seconds(5));
  auto& c = MakeController();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && !server_.SendBodies().empty(); }));
  bm::test::RawReply poll = bm::test::HttpExchange(
      server_.port(), "POST /get?key=jam&id=2 HTTP/1.0\r\n\r\n{\"id\":2}", std::chrono::seconds(5));
  Json::Value envelope = bm::test::ParseJsonText(poll.bytes.substr(poll.bytes.find("\r\n\r\n") + 4));
  ASSERT_EQ(envelope["message"]["type"].asString(), "offer") << poll.bytes;
  Json::Value message;
  message["type"] = "answer";
  message["sdp"] = AnswerWithoutCandidates(envelope["message"]["sdp"].asString());
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string body =
      "{\"id\":\"2\",\"replyid\":\"1\",\"message\":" + Json::writeString(writer, message) + "}";
  bm::test::HttpExchange(server_.port(),
                         "POST /send?key=jam HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body,
                         std::chrono::seconds(5));
  ASSERT_TRUE(Pump([&] { return c.PageHas("CONLOG:Received answer from peer 2"); }));
  auto connection = c->GetPeerConnection(2);
  ASSERT_NE(connection, nullptr);

  // ICE has had its chance: a while in real time, and all but the last
  // millisecond of the limit.
  PumpFor(std::chrono::seconds(1));
  clock.AdvanceTime(Conductor::kConnectTimeLimitMs - 1);
  PumpFor(std::chrono::milliseconds(500));
  EXPECT_FALSE(c.PageHas("CONNDN:2"));
  EXPECT_EQ(c->GetPeerConnection(2).get(), connection.get());

  clock.AdvanceTime(1);
  ASSERT_TRUE(Pump([&] { return c.PageHas("CONNDN:2"); }));
  ASSERT_TRUE(Pump([&] { return c->GetPeerConnection(2) == nullptr; }));
  EXPECT_TRUE(c.PageHas("CONLOG:Conductor::OnConnectTimeLimit() - Peer ID: 2, ICE did not connect within 30 s, "
                        "the connection is deleted"));
  EXPECT_FALSE(log_.Contains("Peer ID: 2, new ICE state: connected."));
  EXPECT_FALSE(log_.Contains("Peer ID: 2, new ICE state: failed."));
  // Once only: nothing of the limit is left to act again.
  clock.AdvanceTime(Conductor::kConnectTimeLimitMs);
  PumpFor(std::chrono::milliseconds(500));
  EXPECT_EQ(c.PageCount("CONNDN:2"), 1u);
}

// Two clients that connect: the limit does not touch their connections.
TEST_F(ConductorFixture, AConnectionThatConnectedOutlivesTheTimeLimit) {
  talk_base::ScopedFakeClock clock;
  auto& a = MakeController();
  auto& b = MakeController();
  Login(a, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(a); }));
  Login(b, 2);
  // The polls and the messages between them wait on the clock: it follows
  // real time until both are connected.
  const auto connected = [&] {
    return log_.Contains("Conductor::OnIceConnectionChange() - Peer ID: 2, new ICE state: connected.") &&
           log_.Contains("Conductor::OnIceConnectionChange() - Peer ID: 1, new ICE state: connected.");
  };
  for (int step = 0; step < 400 && !connected(); ++step) {
    PumpFor(std::chrono::milliseconds(50));
    clock.AdvanceTime(50);
  }
  ASSERT_TRUE(connected());
  ASSERT_LT(clock.Now(), Conductor::kConnectTimeLimitMs);
  auto toB = a->GetPeerConnection(2);
  auto toA = b->GetPeerConnection(1);
  ASSERT_NE(toB, nullptr);
  ASSERT_NE(toA, nullptr);
  clock.AdvanceTime(Conductor::kConnectTimeLimitMs);
  PumpFor(std::chrono::seconds(1));
  EXPECT_FALSE(log_.Contains("Conductor::OnConnectTimeLimit()"));
  EXPECT_FALSE(a.PageHas("CONNDN:"));
  EXPECT_FALSE(b.PageHas("CONNDN:"));
  EXPECT_EQ(a->GetPeerConnection(2).get(), toB.get());
  EXPECT_EQ(b->GetPeerConnection(1).get(), toA.get());
}

}  // namespace
}  // namespace quvo::app
