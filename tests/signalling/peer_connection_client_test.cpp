// The client against the tests' signalling server on loopback.
#include "signalling/peer_connection_client.h"

#include <gtest/gtest.h>

#include "kit/fake_clock.h"
#include "tests/signalling/client_test_support.h"
#include "tests/signalling/test_signalling_server.h"
#include "tests/support/test_support.h"

namespace quvo::signalling {
namespace {

using testing::ClientUnderTest;
using testing::LogCapture;

class PeerConnectionClientTest : public ::testing::Test {
 protected:
  // Each test gets a fresh signalling server; if it cannot start, the test stops.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  bm::test::TestSignallingServer server_;
};

TEST_F(PeerConnectionClientTest, TwoClientsSignInToOneSessionAndExchangeMessages) {
  // A key with characters that must not reach the request line as they are.
  const std::string key = "jam room/7&x=1";
  ClientUnderTest a, b;
  // The first member of a session sees no peers.
  ASSERT_TRUE(a.SignIn(server_.port(), 11, key));
  EXPECT_EQ(a.State(), PeerConnectionClient::CONNECTED);
  EXPECT_TRUE(a.Peers().empty());

  ASSERT_TRUE(b.SignIn(server_.port(), 22, key));
  // Members is looked up with the raw key, so this holds only if the key's space, "/", "&" and "="
  // reached the server intact.
  EXPECT_EQ(server_.Members(key), (std::set<int>{11, 22}));
  auto bPeers = b.Peers();
  ASSERT_EQ(bPeers.size(), 1u);
  // The later client learns of the earlier one when it signs in.
  EXPECT_EQ(bPeers.begin()->first, 11);

  // The sign-in response's close reports the request's end first.
  auto events = b.events().Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "sent:0");
  EXPECT_EQ(events[1], "signed_in");

  // The offer carries an escaped \r\n, which must arrive unchanged.
  const std::string offer = "{\"sdp\":\"v=0\\r\\n\",\"type\":\"offer\"}";
  ASSERT_TRUE(b.Send(11, offer));
  ASSERT_TRUE(a.events().WaitFor("message:22:" + offer));
  // There are two sent:0 events: one from sign-in, one from this send.
  ASSERT_TRUE(b.events().WaitFor("sent:0", 2));
  // The sender is now a known peer of the receiver.
  EXPECT_EQ(a.Peers().count(22), 1u);

  const std::string answer = "{\"sdp\":\"v=0\",\"type\":\"answer\"}";
  ASSERT_TRUE(a.Send(22, answer));
  ASSERT_TRUE(b.events().WaitFor("message:11:" + answer));
  // Each message is delivered exactly once.
  EXPECT_EQ(b.events().Count("message:11:" + answer), 1u);
  EXPECT_EQ(a.events().Count("message:22:" + offer), 1u);
}

TEST_F(PeerConnectionClientTest, LongPollRepeatsAfterEachResponse) {
  ClientUnderTest a, b;
  ASSERT_TRUE(a.SignIn(server_.port(), 1, "poll"));
  ASSERT_TRUE(b.SignIn(server_.port(), 2, "poll"));
  for (int i = 0; i < 3; ++i) {
    std::string message = "{\"n\":" + std::to_string(i) + "}";
    // The client has one control socket, so each send waits until the previous one has finished.
    ASSERT_TRUE(bm::test::WaitFor([&] { return !b.Busy(); }));
    ASSERT_TRUE(b.Send(1, message));
    ASSERT_TRUE(a.events().WaitFor("message:2:" + message));
  }
  // Each answered poll is followed by a new one, which the server holds.
  ASSERT_TRUE(bm::test::WaitFor([&] { return server_.CountRequests("POST /get?key=poll&id=1 ") >= 4; }));
  EXPECT_EQ(server_.AnsweredPolls(1), 3);
  EXPECT_EQ(a.events().Count("stopped:CONNECTED"), 0u);
}

TEST_F(PeerConnectionClientTest, SignOutIsSeenByTheOtherClient) {
  ClientUnderTest a, b;
  ASSERT_TRUE(a.SignIn(server_.port(), 5, "bye"));
  ASSERT_TRUE(b.SignIn(server_.port(), 6, "bye"));
  bool result = false;
  // Signing out while connected reports success, and the disconnected event follows.
  b.Do([&](PeerConnectionClient& c) { result = c.SignOut(); });
  EXPECT_TRUE(result);
  ASSERT_TRUE(b.events().WaitFor("disconnected"));
  EXPECT_EQ(b.State(), PeerConnectionClient::NOT_CONNECTED);
  ASSERT_TRUE(a.events().WaitFor("peer_gone:6"));
  EXPECT_EQ(server_.Members("bye"), std::set<int>{5});
  // The sign-out is exactly one plain GET, with no headers and no body.
  EXPECT_EQ(server_.CountRequests("GET /sign_out?peer_id=6 HTTP/1.0\r\n\r\n"), 1u);
}

TEST_F(PeerConnectionClientTest, SignOutDuringASendWaitsForItsResponse) {
  ClientUnderTest a, b;
  ASSERT_TRUE(a.SignIn(server_.port(), 5, "wait"));
  ASSERT_TRUE(b.SignIn(server_.port(), 6, "wait"));
  int stateAfterSignOut = -1;
  // Send and SignOut run in the same turn, so the send's response cannot have arrived yet.
  b.Do([&](PeerConnectionClient& c) {
    ASSERT_TRUE(c.SendToPeer(5, "{\"x\":1}"));
    c.SignOut();
    stateAfterSignOut = c.state();
  });
  // Signing out waits for the send in flight instead of cutting it off.
  EXPECT_EQ(stateAfterSignOut, PeerConnectionClient::SIGNING_OUT_WAITING);
  ASSERT_TRUE(b.events().WaitFor("disconnected"));
  ASSERT_TRUE(a.events().WaitFor("message:6:{\"x\":1}"));
  ASSERT_TRUE(a.events().WaitFor("peer_gone:6"));
  auto requests = server_.Requests();
  size_t send = 0, signOut = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    // Positions are stored plus one so that 0 means not seen; the last match wins.
    if (requests[i].rfind("POST /send?key=wait ", 0) == 0) send = i + 1;
    if (requests[i].rfind("GET /sign_out?peer_id=6 ", 0) == 0) signOut = i + 1;
  }
  ASSERT_NE(send, 0u);
  // The server saw the sign-out after the send.
  EXPECT_GT(signOut, send);
}

TEST_F(PeerConnectionClientTest, SendBeforeSignInFailsAndSendsNothing) {
  ClientUnderTest client;
  EXPECT_FALSE(client.Send(3, "{}"));
  // A send before any sign-in fails without even connecting.
  EXPECT_EQ(server_.Connections(), 0);

  // Still signing in: the server holds nothing back here, so stop the
  // client's thread from reading by checking within the same turn.
  bool sentWhileSigningIn = true;
  int state = -1;
  client.Do([&](PeerConnectionClient& c) {
    // A numeric host goes straight to signing in, with no resolving step.
    c.ConnectToSignallingServer("127.0.0.1", server_.port(), 4, "early");
    state = c.state();
    sentWhileSigningIn = c.SendToPeer(3, "{}");
  });
  EXPECT_EQ(state, PeerConnectionClient::SIGNING_IN);
  EXPECT_FALSE(sentWhileSigningIn);
  ASSERT_TRUE(client.events().WaitFor("signed_in"));
  // The refused send never reaches the server, even after sign-in completes.
  EXPECT_EQ(server_.CountRequests("POST /send"), 0u);
}

TEST_F(PeerConnectionClientTest, HostNameIsResolvedOffTheThread) {
  ClientUnderTest client;
  int state = -1;
  client.Do([&](PeerConnectionClient& c) {
    // A host name puts the client in RESOLVING first.
    c.ConnectToSignallingServer("localhost", server_.port(), 9, "named");
    state = c.state();
  });
  EXPECT_EQ(state, PeerConnectionClient::RESOLVING);
  ASSERT_TRUE(client.events().WaitFor("signed_in"));
  EXPECT_EQ(server_.Members("named"), std::set<int>{9});
}

TEST_F(PeerConnectionClientTest, RefusedSignInIsRetriedAfterTwoSeconds) {
  LogCapture log;
  // The fake clock holds the retry timer until the test advances it.
  talk_base::ScopedFakeClock clock;
  int port = bm::test::FreeTcpPort();
  ClientUnderTest client;
  client.Connect(port, 3, "retry");
  ASSERT_TRUE(log.WaitFor("PeerConnectionClient::OnClose() - Connection refused, retrying in 2 seconds"));
  EXPECT_EQ(client.State(), PeerConnectionClient::SIGNING_IN);
  // A refused sign-in is not reported as a failed send.
  EXPECT_EQ(client.events().Count("sent:" + std::to_string(ECONNREFUSED)), 0u);

  bm::test::TestSignallingServer late;
  // A server now appears on the port that refused before.
  ASSERT_TRUE(late.Start(port));
  // One millisecond short of kReconnectDelayMs, the retry must not have fired; the Do call gives
  // the client's thread a turn to run any task that was due.
  clock.AdvanceTime(PeerConnectionClient::kReconnectDelayMs - 1);
  client.Do([](PeerConnectionClient&) {});  // the thread has had its turn
  EXPECT_EQ(late.Connections(), 0);

  // This last millisecond brings the total to exactly kReconnectDelayMs.
  clock.AdvanceTime(1);
  ASSERT_TRUE(client.events().WaitFor("signed_in"));
  EXPECT_EQ(late.Members("retry"), std::set<int>{3});
}

TEST_F(PeerConnectionClientTest, RefusedSignInKeepsRetrying) {
  LogCapture log;
  talk_base::ScopedFakeClock clock;
  int port = bm::test::FreeTcpPort();
  ClientUnderTest client;
  client.Connect(port, 3, "again");
  const std::string retry = "Connection refused, retrying in 2 seconds";
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    // Each attempt logs the retry line once; the clock then moves one full delay for the next
    // attempt.
    ASSERT_TRUE(bm::test::WaitFor([&] { return log.Count(retry) >= attempt; }));
    clock.AdvanceTime(PeerConnectionClient::kReconnectDelayMs);
  }
  // Repeated refusals never end in a connection failure.
  EXPECT_EQ(client.events().Count("connection_failure"), 0u);
}

TEST_F(PeerConnectionClientTest, CloseAndSignOutStopTheRetries) {
  LogCapture log;
  talk_base::ScopedFakeClock clock;
  int port = bm::test::FreeTcpPort();
  for (bool signOut : {false, true}) {
    ClientUnderTest client;
    client.Connect(port, 3, "stop");
    // The retry and the sign-in's time limit.
    ASSERT_TRUE(bm::test::WaitFor([&] { return client.thread().PendingCount() == 2; }));
    client.Do([&](PeerConnectionClient& c) {
      if (signOut) {
        c.SignOut();
      } else {
        c.Close();
      }
    });
    // Signing out of a server that refuses connections ends as signed out.
    if (signOut) {
      ASSERT_TRUE(client.events().WaitFor("disconnected"));
    }
    EXPECT_EQ(client.State(), PeerConnectionClient::NOT_CONNECTED);
    // Both Close and SignOut cancel the retry and the time limit, leaving nothing queued.
    EXPECT_EQ(client.thread().PendingCount(), 0u);
  }
}

TEST_F(PeerConnectionClientTest, ConnectWhileConnectedOrWithoutHostFails) {
  ClientUnderTest client;
  // An empty host fails at once: the count is checked without waiting.
  client.Connect(server_.port(), 1, "k", "");
  EXPECT_EQ(client.events().Count("connection_failure"), 1u);
  ASSERT_TRUE(client.SignIn(server_.port(), 1, "k"));
  // Connecting again while connected fails but leaves the session as it was.
  client.Connect(server_.port(), 1, "k");
  EXPECT_EQ(client.events().Count("connection_failure"), 2u);
  EXPECT_EQ(client.State(), PeerConnectionClient::CONNECTED);
}

TEST_F(PeerConnectionClientTest, CandidateGenerationIsRewrittenOnTheWayIn) {
  ClientUnderTest a, b;
  ASSERT_TRUE(a.SignIn(server_.port(), 1, "cand"));
  ASSERT_TRUE(b.SignIn(server_.port(), 2, "cand"));
  // The candidate line's generation 3 must arrive as generation 0.
  ASSERT_TRUE(b.Send(1, "{ \"type\" : \"candidate\", \"candidate\":\"candidate:1 1 udp 9 192.0.2.1 5000 typ host generation 3\"}"));
  ASSERT_TRUE(a.events().WaitFor(
      "message:2:{ \"type\" : \"candidate\", \"candidate\":\"candidate:1 1 udp 9 192.0.2.1 5000 typ host generation 0\"}"));
}

TEST_F(PeerConnectionClientTest, LargeMessageArrivesWhole) {
  ClientUnderTest a, b;
  ASSERT_TRUE(a.SignIn(server_.port(), 1, "big"));
  ASSERT_TRUE(b.SignIn(server_.port(), 2, "big"));
  // The 600 KiB offer is several times the server's 64 KiB read buffer, so it reaches the server
  // over many reads.
  std::string message = "{\"sdp\":\"" + std::string(600 * 1024, 'a') + "\",\"type\":\"offer\"}";
  ASSERT_TRUE(b.Send(1, message));
  ASSERT_TRUE(a.events().WaitFor("message:2:" + message));
  // The whole message goes in a single send request, wrapped with the sender and receiver ids.
  ASSERT_EQ(server_.SendBodies().size(), 1u);
  EXPECT_EQ(server_.SendBodies()[0], "{\"id\":\"2\",\"replyid\":\"1\",\"message\":" + message + "}");
}

}  // namespace
}  // namespace quvo::signalling
