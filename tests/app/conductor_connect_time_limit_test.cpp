// The time limit of a peer's connecting: a connection whose ICE never
// connects (nor fails) is deleted when the limit is up and the page hears
// CONNDN; a connection that connected is left alone. A manual clock drives
// the limit; the connections, ICE on loopback and the signalling are real.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>

#include "kit/fake_clock.h"
#include "tests/app/conductor_fixture.h"
#include "tests/app/page.h"
#include "tests/bridge/ws_test_client.h"

namespace quvo::app {
namespace {

using bm::test::ConductorFixture;
using bm::test::Peer2Description;

// Returns once what runs on the controller's signalling thread (and what
// was posted there before) has run.
void AfterWhatTheSignallingThreadRuns(bm::test::ControllerUnderTest& c) {
  struct Marker : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override { ran = true; }
    std::atomic<bool> ran{false};
  } marker;
  c->signallingThread()->Post(&marker);
  ASSERT_TRUE(bm::test::WaitFor([&] { return marker.ran.load(); }));
}

// Nothing of the controller's is on its way to the signalling server: a
// request in flight when the manual clock jumps would miss its time limit.
bool SignallingIdle(bm::test::ControllerUnderTest& c) {
  return c->PendingPeerMessageCount() == 0 && !c->peerConnectionClient()->IsControlSocketBusy();
}

// Peer `from` sends a description to client 1 through the signalling server.
void SendDescription(int serverPort, int from, const std::string& type, const std::string& sdp) {
  Json::Value message;
  message["type"] = type;
  message["sdp"] = sdp;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string body = "{\"id\":\"" + std::to_string(from) + "\",\"replyid\":\"1\",\"message\":" +
                           Json::writeString(writer, message) + "}";
  bm::test::HttpExchange(serverPort,
                         "POST /send?key=jam HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body,
                         std::chrono::seconds(5));
}

// The offer client 1 sent to peer id, read from that peer's long poll.
std::string OfferTo(int serverPort, int id) {
  bm::test::RawReply poll = bm::test::HttpExchange(
      serverPort, "POST /get?key=jam&id=" + std::to_string(id) + " HTTP/1.0\r\n\r\n{\"id\":" + std::to_string(id) + "}",
      std::chrono::seconds(5));
  Json::Value envelope = bm::test::ParseJsonText(poll.bytes.substr(poll.bytes.find("\r\n\r\n") + 4));
  EXPECT_EQ(envelope["message"]["type"].asString(), "offer") << poll.bytes;
  return envelope["message"]["sdp"].asString();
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
  const std::string offer = OfferTo(server_.port(), 2);
  ASSERT_FALSE(offer.empty());
  SendDescription(server_.port(), 2, "answer", Peer2Description(offer, "active"));
  ASSERT_TRUE(Pump([&] { return c.PageHas("CONLOG:Received answer from peer 2"); }));
  auto connection = c->GetPeerConnection(2);
  ASSERT_NE(connection, nullptr);

  // ICE has had its chance: a while in real time, and all but the last
  // millisecond of the limit.
  PumpFor(std::chrono::seconds(1));
  ASSERT_TRUE(Pump([&] { return SignallingIdle(c); }));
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

// This client answers a peer that offered without candidates: its
// renegotiation check (15 s after the answer) still replaces the connection
// and offers anew, and the new connection stays within the same limit,
// counted from the first.
TEST_F(ConductorFixture, TheTimeLimitSpansTheRenegotiationOfTheAnsweringSide) {
  talk_base::ScopedFakeClock clock;
  // Peer 3 is there before this client signs in: its offer is the model of
  // peer 2's.
  bm::test::HttpExchange(server_.port(), "GET /connect?myid=3&key=jam&clientid= HTTP/1.0\r\n\r\n",
                         std::chrono::seconds(5));
  auto& c = MakeController();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && !server_.SendBodies().empty(); }));
  const std::string model = OfferTo(server_.port(), 3);
  ASSERT_FALSE(model.empty());
  // Peer 2 joins with an offer.
  bm::test::HttpExchange(server_.port(), "GET /connect?myid=2&key=jam&clientid= HTTP/1.0\r\n\r\n",
                         std::chrono::seconds(5));
  SendDescription(server_.port(), 2, "offer", Peer2Description(model, "actpass"));
  ASSERT_TRUE(Pump([&] { return log_.Contains("Conductor::OnCreateSdpSuccess() - Type: answer, Peer ID: 2"); }));
  AfterWhatTheSignallingThreadRuns(c);  // the check is armed
  auto answered = c->GetPeerConnection(2);
  ASSERT_NE(answered, nullptr);
  const std::string candidate = "Conductor::OnIceCandidate() - Sending candidate to peer 2";
  ASSERT_TRUE(Pump([&] { return log_.Count(candidate) >= 1 && SignallingIdle(c); }));

  clock.AdvanceTime(Conductor::kRenegotiationDelayMs);
  ASSERT_TRUE(Pump([&] {
    return log_.Contains("Renegotiation with peer 2 is necessary") && c->GetPeerConnection(2) != nullptr &&
           c->GetPeerConnection(2).get() != answered.get();
  }));
  EXPECT_FALSE(c.PageHas("CONNDN:2"));
  // The new offer and its candidate have gone out.
  ASSERT_TRUE(Pump([&] { return log_.Count(candidate) >= 2 && SignallingIdle(c); }));

  clock.AdvanceTime(Conductor::kConnectTimeLimitMs - Conductor::kRenegotiationDelayMs - 1);
  PumpFor(std::chrono::milliseconds(500));
  EXPECT_FALSE(c.PageHas("CONNDN:2"));
  EXPECT_NE(c->GetPeerConnection(2), nullptr);

  clock.AdvanceTime(1);
  ASSERT_TRUE(Pump([&] { return c.PageHas("CONNDN:2") && c.PageHas("CONNDN:3"); }));
  ASSERT_TRUE(Pump([&] { return c->GetPeerConnection(2) == nullptr && c->GetPeerConnection(3) == nullptr; }));
  EXPECT_EQ(log_.Count("Renegotiation with peer 2 is necessary"), 1u);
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
  ASSERT_TRUE(Pump([&] { return SignallingIdle(a) && SignallingIdle(b); }));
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
