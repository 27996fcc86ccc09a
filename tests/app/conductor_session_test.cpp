// Two session controllers in one process, over the tests' signalling server
// and real peer connections on loopback (the tests' media engine): sign-in,
// offer and answer, ICE and DTLS, leaving and joining again.
#include <gtest/gtest.h>

#include "tests/app/conductor_fixture.h"
#include "tests/signalling/scripted_server.h"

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

// Every way the signalling can fail reaches the page as the signalling error,
// within the client's time limit for a sign-in or a request; a login
// afterwards signs in as usual. The cases run side by side, one controller
// each, in real time.
TEST_F(ConductorFixture, EverySignallingFailureReachesThePageWithinTheTimeLimit) {
  using bm::test::HttpOk;
  using bm::test::ScriptedServer;
  using Reply = bm::test::LoopbackHttpServer::Reply;
  auto startsWith = [](const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; };
  // A server that answers the sign-in with signIn, the long poll with poll
  // and a send with send (nullopt: never).
  auto scripted = [&](std::optional<Reply> signIn, std::optional<Reply> poll = std::nullopt,
                      std::optional<Reply> send = std::nullopt) {
    return std::make_shared<ScriptedServer>([=](const std::string& request) -> std::optional<Reply> {
      if (startsWith(request, "GET /connect")) return signIn;
      if (startsWith(request, "POST /get")) return poll;
      if (startsWith(request, "POST /send")) return send;
      return Reply{{HttpOk("")}};
    });
  };
  const Reply signedIn{{HttpOk("{\"ids\":[]}")}};
  std::string bigHeader = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n";
  while (bigHeader.size() < 40 * 1024) bigHeader += "X-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  bigHeader += "\r\n{\"ids\":[]}";

  struct Row {
    const char* name;
    std::shared_ptr<ScriptedServer> server;  // null: port is set
    int port = 0;
  };
  bm::test::BlackHoleListener blackHole;
  ASSERT_NE(blackHole.port(), 0);
  std::vector<Row> rows = {
      {"refused", nullptr, bm::test::FreeTcpPort()},
      {"drops everything", nullptr, blackHole.port()},
      {"accepts and never answers", scripted(std::nullopt)},
      {"sign-in answered with garbage", scripted(Reply{{std::string("\x00\xff garbage \r\n", 13)}})},
      {"sign-in answer cut short",
       scripted(Reply{{"HTTP/1.0 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{\"ids\":[]}"}})},
      {"sign-in answered with status 500",
       scripted(Reply{{"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}})},
      {"sign-in answer with a 40 KB header", scripted(Reply{{bigHeader}})},
      {"long poll answered with garbage", scripted(signedIn, Reply{{"garbage\r\n\r\n"}})},
      {"long poll closed by a reset", scripted(signedIn, Reply{{}, true, true})},
      {"a send never answered", scripted(Reply{{HttpOk("{\"ids\":[\"2\"]}")}})},
  };
  std::vector<bm::test::ControllerUnderTest*> controllers;
  for (auto& row : rows) {
    if (row.server) {
      ASSERT_TRUE(row.server->Start());
      row.port = row.server->port();
    }
    controllers.push_back(&MakeController());
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rows.size(); ++i) {
    (*controllers[i])->OnLoginDataAvailable("127.0.0.1", rows[i].port, 1, "jam");
    (*controllers[i])->OnStartSession(0);
  }
  const std::string error = "SIGERR:Failed to connect to 127.0.0.1";
  std::vector<std::optional<std::chrono::milliseconds>> heard(rows.size());
  const auto limit = std::chrono::milliseconds(signalling::PeerConnectionClient::kRequestTimeoutMs);
  Pump(
      [&] {
        bool all = true;
        for (size_t i = 0; i < rows.size(); ++i) {
          if (!heard[i] && controllers[i]->PageHas(error)) {
            heard[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
          }
          all = all && heard[i];
        }
        return all;
      },
      limit + std::chrono::seconds(20));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(heard[i]) << "the page heard nothing";
    // Within the limit, with a generous margin for a loaded machine.
    EXPECT_LT(*heard[i], limit + std::chrono::seconds(10)) << heard[i]->count() << " ms";
    EXPECT_EQ(controllers[i]->PageCount(error), 1u);
    EXPECT_EQ((*controllers[i])->peerConnectionClient()->state(), signalling::PeerConnectionClient::NOT_CONNECTED);
  }
  // The page reconnects and logs in again: that signs in.
  for (size_t i = 0; i < rows.size(); ++i) {
    (*controllers[i])->OnLeaveSession();
    Login(*controllers[i], 10 + static_cast<int>(i));
  }
  ASSERT_TRUE(Pump([&] { return server_.Members("jam").size() == rows.size(); }));
}

}  // namespace
}  // namespace quvo::app
