// Two session controllers in one process, over the tests' signalling server
// and real peer connections on loopback (the tests' media engine): sign-in,
// offer and answer, ICE and DTLS, leaving and joining again.
#include <gtest/gtest.h>

#include "tests/app/conductor_fixture.h"

namespace quvo::app {
namespace {

using bm::test::ConductorFixture;

std::string IceLine(int peerId, const char* state) {
  return "Conductor::OnIceConnectionChange() - Peer ID: " + std::to_string(peerId) + ", new ICE state: " + state;
}

TEST_F(ConductorFixture, TwoClientsConnectLeaveAndJoinAgain) {
  auto& a = MakeController();
  auto& b = MakeController();
  EXPECT_EQ(a->sessionState(), kNoSession);
  EXPECT_EQ(a->peerConnectionFactory(), nullptr);

  Login(a, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(a); }));
  EXPECT_EQ(a->sessionState(), kInSession);
  Login(b, 2);
  // The one who signs in later offers; the other answers.
  ASSERT_TRUE(Pump([&] { return log_.Contains(IceLine(2, "connected.")) && log_.Contains(IceLine(1, "connected.")); }))
      << "a: " << a.page.size() << " b: " << b.page.size();
  ASSERT_TRUE(Pump([&] { return log_.Count("DTLS done as") >= 2; }));
  EXPECT_TRUE(b.PageHas("CONLOG:Conductor::OnCreateSdpSuccess() - Type: offer, Peer ID: 1"));
  EXPECT_TRUE(a.PageHas("CONLOG:Conductor::OnCreateSdpSuccess() - Type: answer, Peer ID: 2"));
  EXPECT_TRUE(a.PageHas("CONLOG:Received offer from peer 2"));
  EXPECT_TRUE(b.PageHas("CONLOG:Received answer from peer 1"));

  // Each side knows the channel of the other, and a channel that starts
  // sending names the right peer to the page.
  int channelOfB = a->GetChannelIdForPeer(2);
  ASSERT_NE(channelOfB, -1);
  EXPECT_EQ(a->GetPeerIdForChannel(channelOfB), 2);
  a->OnChannelStartSend(channelOfB);
  EXPECT_TRUE(a.PageHas("CONNUP:2"));

  // The ICE server list holds one entry, however many connections were made.
  EXPECT_EQ(a->iceServers().size(), 1u);

  // b's page goes: b leaves and signs out, a's page hears of it at once.
  b->OnLeaveSession();
  EXPECT_EQ(b->sessionState(), kNoSession);
  EXPECT_TRUE(b->GetPeerIds().empty());
  EXPECT_EQ(b->GetChannelIdForPeer(1), -1);
  ASSERT_TRUE(Pump([&] { return a.PageHas("CONNDN:2"); }));
  ASSERT_TRUE(Pump([&] { return server_.Members("jam") == std::set<int>{1}; }));

  // A new login of b joins again: offer, answer, ICE connected once more.
  Login(b, 2);
  ASSERT_TRUE(Pump([&] { return log_.Count(IceLine(2, "connected.")) >= 2 && log_.Count(IceLine(1, "connected.")) >= 2; }));
  EXPECT_EQ(b->sessionState(), kInSession);
  EXPECT_NE(a->GetChannelIdForPeer(2), -1);
  EXPECT_EQ(a->iceServers().size(), 1u);

  // No secret reached the log or a page.
  EXPECT_EQ(log_.Count("ice-pwd:"), log_.Count("ice-pwd:[hidden]"));
  for (auto* c : {&a, &b})
    for (const auto& message : c->page) EXPECT_EQ(message.find("ice-pwd"), std::string::npos) << message;
}

// A login whose signalling server could not be reached leaves the page a
// SIGERR; the session is left and the next login signs in.
TEST_F(ConductorFixture, ALoginThatFailedToConnectDoesNotHoldUpTheNext) {
  struct Row {
    const char* name;
    std::string host;
    int port;
  } rows[] = {
      {"no host", "", server_.port()},
      {"no TCP port", "127.0.0.1", 70000},
  };
  auto& c = MakeController();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    c->OnLoginDataAvailable(row.host, row.port, 1, "jam");
    EXPECT_EQ(c->OnStartSession(0), 0);
    EXPECT_TRUE(c.PageHas("SIGERR:Failed to connect to " + row.host));
    c->OnLeaveSession();
    c.page.clear();

    Login(c, 1);
    ASSERT_TRUE(Pump([&] { return SignedIn(c) && server_.Members("jam") == std::set<int>{1}; }));
    c->OnLeaveSession();
    ASSERT_TRUE(Pump([&] { return server_.Members("jam").empty(); }));
  }
}

}  // namespace
}  // namespace quvo::app
