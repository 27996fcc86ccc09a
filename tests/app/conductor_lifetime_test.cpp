// What runs beside the session controller and how it ends: the log report
// uploads on a thread of its own while the page stays served, a factory that
// cannot be made is reported and leaves the session unstarted, and the
// controller goes while connections, delayed posts and threads are alive.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/log_files.h"
#include "kit/fake_clock.h"
#include "tests/app/conductor_fixture.h"
#include "tests/app/fake_peer_connection.h"
#include "tests/app/page_driver.h"
#include "tests/bridge/ws_test_client.h"

namespace quvo::app {
namespace {

using bm::test::ConductorFixture;
using namespace std::chrono_literals;

TEST_F(ConductorFixture, TheLogReportUploadsOffTheMainThreadWhileThePageIsServed) {
  std::filesystem::create_directories(quvo::logging::CurrentLogFolder());
  ASSERT_TRUE(bm::test::WriteFile(quvo::logging::CurrentLogFolder() + "/logfile00.log", "a log line\n"));
  std::atomic<bool> uploading{false}, release{false};
  std::atomic<bool> onMainThread{true};
  const auto mainId = std::this_thread::get_id();
  quvo::logging::SetLogReportUploader([&](const std::string&, const std::string&, const std::string&,
                                          const std::string&) {
    onMainThread = std::this_thread::get_id() == mainId;
    uploading = true;
    bm::test::WaitFor([&] { return release.load(); }, 20s);
    return true;
  });
  auto& c = MakeController();
  c->OnSendLogReport("session-1", 3, "page asked");  // returns at once
  ASSERT_TRUE(bm::test::WaitFor([&] { return uploading.load(); }));
  EXPECT_FALSE(onMainThread.load());

  // While the upload hangs, the bridge still answers on the main thread.
  auto http = std::async(std::launch::async, [port = c.bridge->port()] {
    return bm::test::HttpExchange(port, "GET / HTTP/1.0\r\n\r\n", 10s).bytes;
  });
  ASSERT_TRUE(Pump([&] { return http.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_NE(http.get().find("var inSession"), std::string::npos);

  release = true;
  ASSERT_TRUE(Pump([&] { return log_.Contains("Conductor::OnSendLogReport() - The log report was sent"); }));
  quvo::logging::SetLogReportUploader(nullptr);
}

TEST_F(ConductorFixture, AFactoryThatCannotBeMadeIsReportedAndTheNextStartTriesAgain) {
  auto& c = MakeController();
  bm::test::TestMediaEngine::failInit = true;
  c->OnLoginDataAvailable("127.0.0.1", server_.port(), 1, "jam");
  EXPECT_EQ(c->OnStartSession(0), bridge::kSessionNotStarted);
  EXPECT_EQ(c->sessionState(), kNoSession);
  // Not left signed in to a session it cannot take part in.
  ASSERT_TRUE(Pump([&] {
    return c->peerConnectionClient()->state() == signalling::PeerConnectionClient::NOT_CONNECTED &&
           server_.Members("jam").empty();
  }));
  EXPECT_EQ(c->peerConnectionFactory(), nullptr);
  EXPECT_TRUE(c.PageHas("\"code\":\"ADINIF\""));
  EXPECT_TRUE(c.PageHas("webrtc::CreatePeerConnectionFactory() returned NULL"));
  EXPECT_FALSE(c.PageHas("Already in session."));

  bm::test::TestMediaEngine::failInit = false;
  c->OnLoginDataAvailable("127.0.0.1", server_.port(), 1, "jam");
  EXPECT_EQ(c->OnStartSession(0), 0);
  EXPECT_EQ(c->sessionState(), kInSession);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && server_.Members("jam") == std::set<int>{1}; }));
  EXPECT_NE(c->peerConnectionFactory(), nullptr);
  EXPECT_EQ(c->OnStartSession(0), bridge::kAlreadyInSession);
  EXPECT_TRUE(c.PageHas("CONLOG:Already in session.\n"));
}

// The factory could not be made: the page that logged in learns that no
// session runs (status, no levels) until it logs in again, like the
// controller, which stays out of session.
TEST_F(ConductorFixture, AStartThatFailedLeavesTheBridgeOutOfSessionToo) {
  auto& c = MakeController();
  bm::test::TestMediaEngine::failInit = true;
  // The page's side runs beside this thread, which serves the bridge.
  auto beside = [&](auto fn) {
    auto done = std::async(std::launch::async, fn);
    EXPECT_TRUE(Pump([&] { return done.wait_for(0ms) == std::future_status::ready; }));
    return done.get();
  };
  auto status = [&] {
    return beside([port = c.bridge->port()] {
      return bm::test::HttpExchange(port, "GET / HTTP/1.0\r\n\r\n", 10s).bytes;
    });
  };
  bm::test::PageDriver page, pageAgain;
  // What the bridge sent the page's way (the fixture takes some of it from
  // the bridge's queue before the socket does).
  auto levels = [&] { return c.PageCount("VOLLVL:") + page.InputLevelCount() + pageAgain.InputLevelCount(); };

  ASSERT_TRUE(beside([&] { return page.Connect(c.bridge->port()); }));
  ASSERT_TRUE(page.Login({"127.0.0.1", server_.port(), "jam", 1}));
  ASSERT_TRUE(Pump([&] { return log_.Contains("webrtc::CreatePeerConnectionFactory() returned NULL"); }));
  EXPECT_EQ(c->sessionState(), kNoSession);
  EXPECT_FALSE(c.bridge->IsInSession());
  EXPECT_NE(status().find("var inSession=false"), std::string::npos);
  PumpFor(500ms);  // five times the levels' interval
  EXPECT_EQ(levels(), 0u);

  // The page logs in again: both are in session now.
  bm::test::TestMediaEngine::failInit = false;
  beside([&] { page.Close(); });
  ASSERT_TRUE(Pump([&] { return log_.Contains("Conductor::OnLeaveSession()"); }));
  ASSERT_TRUE(beside([&] { return pageAgain.Connect(c.bridge->port()); }));
  ASSERT_TRUE(pageAgain.Login({"127.0.0.1", server_.port(), "jam", 1}));
  ASSERT_TRUE(Pump([&] { return c->sessionState() == kInSession && levels() > 0; }));
  EXPECT_TRUE(c.bridge->IsInSession());
  EXPECT_NE(status().find("var inSession=true"), std::string::npos);
}

// A signalling message of the session just left is still on its way to the
// main thread when the next login signs in: it is dropped, and does not sign
// the new login out.
TEST_F(ConductorFixture, AMessageOfALeftSessionDoesNotSignOutTheNextLogin) {
  auto& c = MakeController();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && server_.Members("jam") == std::set<int>{1}; }));
  c->SendMessageToPeer(4, "{}");  // handed to the main thread; runs after the next login began
  c->OnLeaveSession();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && server_.Members("jam") == std::set<int>{1}; }, 5s));
  PumpFor(200ms);
  EXPECT_TRUE(SignedIn(c));
  EXPECT_TRUE(log_.Contains("Conductor::QueuePeerMessage() - Dropped a message to peer 4 of a session left before"));
  EXPECT_FALSE(log_.Contains("PeerConnectionClient::SendToPeer() - Sending to peer 4"));
  EXPECT_FALSE(log_.Contains("Conductor::DisconnectFromSignallingServer()"));
}

TEST_F(ConductorFixture, LeavingDropsDelayedPostsAndTheSendQueue) {
  talk_base::ScopedFakeClock clock;
  auto& c = MakeController();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && !c->peerConnectionClient()->IsControlSocketBusy(); }));
  // A renegotiation check and a retry wait on the signalling thread, two
  // messages in the queue.
  c->signallingThread()->PostDelayed(Conductor::kRenegotiationDelayMs, c.conductor.get(), RENEGOTIATE_WITH_PEER,
                                     new PeerConnectionData(4, nullptr));
  c->signallingThread()->PostDelayed(Conductor::kCreateSdpRetryDelayMs, c.conductor.get(), RETRY_CONNECT_TO_PEER,
                                     new MessageDataPeerId(4));
  for (int n = 0; n < 3; ++n)
    c->QueuePeerMessage(std::make_unique<PendingPeerMessage>(4, "{}", c->signallingGeneration()));
  EXPECT_EQ(c->PendingPeerMessageCount(), 2u);
  const size_t pendingBefore = c->signallingThread()->PendingCount();
  EXPECT_GE(pendingBefore, 2u);
  c->OnLeaveSession();
  EXPECT_EQ(c->PendingPeerMessageCount(), 0u);
  // (Other messages of the thread may have run meanwhile; none was added.)
  EXPECT_LE(c->signallingThread()->PendingCount(), pendingBefore - 2);
  clock.AdvanceTime(Conductor::kRenegotiationDelayMs);
  PumpFor(50ms);
  EXPECT_FALSE(log_.Contains("Conductor::RenegotiateWithPeerIfNecessary()"));
  EXPECT_FALSE(log_.Contains("Conductor::ConnectToPeer() - Peer ID: 4"));
}

// A connection that still reports while the session is left (an answer made
// just then arms a renegotiation check, a failed offer a retry): neither
// acts on the next session.
TEST_F(ConductorFixture, WhatConnectionsPostWhileTheSessionIsLeftDoesNotReachTheNext) {
  talk_base::ScopedFakeClock clock;
  auto& c = MakeController();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c); }));
  for (int peerId : {4, 5}) {
    auto connection = bm::test::FakePeerConnection::Create(peerId);
    connection->onFirstClose = [&c, peerId] {
      if (peerId == 4) {
        c->signallingThread()->PostDelayed(Conductor::kRenegotiationDelayMs, c.conductor.get(), RENEGOTIATE_WITH_PEER,
                                           new PeerConnectionData(peerId, nullptr));
      } else {
        c->signallingThread()->PostDelayed(Conductor::kCreateSdpRetryDelayMs, c.conductor.get(),
                                           RETRY_CONNECT_TO_PEER, new MessageDataPeerId(peerId));
      }
    };
    c->AddPeerConnection(connection);
  }
  c->OnLeaveSession();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c); }));
  clock.AdvanceTime(Conductor::kRenegotiationDelayMs);
  PumpFor(50ms);
  EXPECT_FALSE(log_.Contains("Conductor::RenegotiateWithPeerIfNecessary()"));
  EXPECT_FALSE(log_.Contains("Conductor::ConnectToPeer() - Peer ID: 5"));
}

// The sign-out when the program ends: a signalling server that confirms it
// lets the end go on at once; one that never answers holds it up for the
// limit only.
TEST_F(ConductorFixture, TheSignOutAtTheEndWaitsForAServerThatDoesNotAnswerOnlyALittle) {
  struct DeafToSignOuts : bm::test::TestSignallingServer {
    ~DeafToSignOuts() override { Stop(); }  // before this part of it goes
    std::atomic<bool> answers{true};
    void OnRequest(int connection, const std::string& request) override {
      if (!answers && request.rfind("GET /sign_out", 0) == 0) return;
      TestSignallingServer::OnRequest(connection, request);
    }
  };
  const std::string late = "Conductor::SignOutBeforeExit() - The signalling server did not confirm the sign-out in time";
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the server answers" : "the server does not answer");
    DeafToSignOuts server;
    server.answers = answers;
    ASSERT_TRUE(server.Start());
    auto& c = MakeController();
    c->OnLoginDataAvailable("127.0.0.1", server.port(), 1, "jam");
    c->OnStartSession(0);
    ASSERT_TRUE(Pump([&] { return SignedIn(c) && !c->peerConnectionClient()->IsControlSocketBusy(); }));
    const auto start = std::chrono::steady_clock::now();
    c->SignOutBeforeExit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the limit is one second
    EXPECT_EQ(server.CountRequests("GET /sign_out"), 1u);
    EXPECT_EQ(log_.Contains(late), !answers);
    if (answers) {
      EXPECT_TRUE(server.Members("jam").empty());
    }
    c->Close();
  }
}

TEST_F(ConductorFixture, TheControllerGoesWhileConnectedWithPostsPending) {
  auto& a = MakeController();
  auto& b = MakeController();
  Login(a, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(a); }));
  Login(b, 2);
  ASSERT_TRUE(Pump([&] {
    return log_.Contains("Peer ID: 1, new ICE state: connected.") && log_.Contains("Peer ID: 2, new ICE state: connected.");
  }));
  // a answered: its renegotiation check waits 15 s on the signalling thread.
  EXPECT_GE(a->signallingThread()->PendingCount(), 1u);
  // The owner closes it before it lets go of the last reference, as the
  // program does: the check and the other posts go with it.
  a->Close();
  a.conductor = nullptr;
  // b's connection to a notices nothing that crashes; b goes too.
  PumpFor(200ms);
  b->Close();
  b.conductor = nullptr;
  EXPECT_TRUE(log_.Contains("Conductor::Close()"));
}

}  // namespace
}  // namespace quvo::app
