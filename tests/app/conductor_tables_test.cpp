// The controller's decisions, case by case: connection events, the
// renegotiation check, retries of failed descriptions, channel ownership,
// the queue of outgoing signalling messages and incoming messages of every
// kind. Fakes stand in for connections where a state must be forced; a
// manual clock drives the delays.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>

#include "kit/fake_clock.h"
#include "kit/invoke.h"
#include "kit/jsep.h"
#include "tests/app/conductor_fixture.h"
#include "tests/app/fake_peer_connection.h"
#include "tests/app/page.h"
#include "tests/bridge/ws_test_client.h"
#include "tests/signalling/scripted_server.h"

namespace quvo::app {
namespace {

using bm::test::ConductorFixture;
using bm::test::FakePeerConnection;
using bm::test::OnSignalling;
using bm::test::SettleSignalling;
using PC = webrtc::PeerConnectionInterface;

TEST_F(ConductorFixture, IceConnectionEventTable) {
  struct Row {
    PC::IceConnectionState state;
    const char* name;
    bool dropsThePeer;
  } rows[] = {
      {PC::kIceConnectionNew, "new.", false},
      {PC::kIceConnectionChecking, "checking.", false},
      {PC::kIceConnectionConnected, "connected.", false},
      {PC::kIceConnectionCompleted, "completed.", false},
      {PC::kIceConnectionFailed, "failed.", true},
      {PC::kIceConnectionDisconnected, "disconnected.", true},
      {PC::kIceConnectionClosed, "closed.", false},
  };
  auto& c = MakeController();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    c.page.clear();
    auto connection = FakePeerConnection::Create(7);
    c->AddPeerConnection(connection);
    bool stillThereInCallback = OnSignalling(c, [&] {
      c->OnIceConnectionChange(7, row.state);
      // Never freed inside its own callback.
      return c->GetPeerConnection(7).get() == connection.get();
    });
    EXPECT_TRUE(stillThereInCallback);
    SettleSignalling(c);  // what the event posted has run
    EXPECT_TRUE(c.PageHas("CONLOG:Conductor::OnIceConnectionChange() - Peer ID: 7, new ICE state: " +
                          std::string(row.name)));
    EXPECT_EQ(c.PageCount("CONNDN:7"), row.dropsThePeer ? 1u : 0u);
    EXPECT_EQ(c->GetPeerConnection(7) == nullptr, row.dropsThePeer);
    EXPECT_EQ(connection->closeCount.load(), row.dropsThePeer ? 1 : 0);
    OnSignalling(c, [&] { c->DeletePeerConnection(7); });
  }
}

// A peer that answers with one candidate where nothing answers, and no more
// (its answer says so): ICE fails without ever connecting, and the
// connection goes with a CONNDN to the page, as a lost one does.
TEST_F(ConductorFixture, IceThatFailsBeforeConnectingDropsThePeer) {
  // Peer 2 is there before this client signs in, so this client offers.
  bm::test::HttpExchange(server_.port(), "GET /connect?myid=2&key=jam&clientid= HTTP/1.0\r\n\r\n",
                         std::chrono::seconds(5));
  auto& c = MakeController();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && !server_.SendBodies().empty(); }));
  // Peer 2 reads the offer from its long poll.
  bm::test::RawReply poll = bm::test::HttpExchange(
      server_.port(), "POST /get?key=jam&id=2 HTTP/1.0\r\n\r\n{\"id\":2}", std::chrono::seconds(5));
  Json::Value envelope = bm::test::ParseJsonText(poll.bytes.substr(poll.bytes.find("\r\n\r\n") + 4));
  ASSERT_EQ(envelope["message"]["type"].asString(), "offer") << poll.bytes;
  // Its answer: the offer's transport turned round, no candidate, and the
  // end of candidates.
  std::string sdp = envelope["message"]["sdp"].asString();
  std::string answer = bm::test::Peer2Description(sdp, "active");
  // Its one candidate is a port on loopback where nothing answers.
  answer += "a=candidate:1 1 udp 2130706431 127.0.0.1 " + std::to_string(bm::test::FreeTcpPort()) + " typ host\r\n";
  answer += "a=end-of-candidates\r\n";
  Json::Value message;
  message["type"] = "answer";
  message["sdp"] = answer;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string body =
      "{\"id\":\"2\",\"replyid\":\"1\",\"message\":" + Json::writeString(writer, message) + "}";
  bm::test::HttpExchange(server_.port(),
                         "POST /send?key=jam HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body,
                         std::chrono::seconds(5));

  // CONNDN goes out before the event's console line: both are waited for.
  const std::string failed = "CONLOG:Conductor::OnIceConnectionChange() - Peer ID: 2, new ICE state: failed.";
  ASSERT_TRUE(Pump([&] { return c.PageHas("CONNDN:2") && c.PageHas(failed); }, std::chrono::seconds(60)));
  EXPECT_TRUE(c.PageHas("CONLOG:Received answer from peer 2"));
  EXPECT_FALSE(log_.Contains("Peer ID: 2, new ICE state: connected."));
  ASSERT_TRUE(Pump([&] { return c->GetPeerConnection(2) == nullptr; }));
  EXPECT_EQ(c.PageCount("CONNDN:2"), 1u);
}

// A connection that was connected may report failed during an outage and
// carry the audio again after it: it stays.
TEST_F(ConductorFixture, IceFailedAfterConnectingKeepsTheConnection) {
  auto& a = MakeController();
  auto& b = MakeController();
  Login(a, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(a); }));
  Login(b, 2);
  const std::string connected = "Conductor::OnIceConnectionChange() - Peer ID: 2, new ICE state: connected.";
  ASSERT_TRUE(Pump([&] { return log_.Contains(connected); }));
  auto connection = a->GetPeerConnection(2);
  ASSERT_NE(connection, nullptr);
  OnSignalling(a, [&] { a->OnIceConnectionChange(2, PC::kIceConnectionFailed); });
  SettleSignalling(a);
  EXPECT_EQ(a->GetPeerConnection(2).get(), connection.get());
  EXPECT_FALSE(a.PageHas("CONNDN:2"));
}

// A signalling server that delivers messages from an id it never announced
// (not at sign-in, and the id does not join with an offer): no connection is
// made for it, and its BYE does not reach the page. A peer that joins later
// with an offer gets one.
TEST_F(ConductorFixture, AMessageFromAnIdTheServerNeverAnnouncedMakesNoConnection) {
  using Reply = bm::test::LoopbackHttpServer::Reply;
  const std::vector<std::string> polls = {
      "{\"id\":\"1\",\"replyid\":\"9\",\"message\":{\"candidate\":\"candidate:1 1 udp 1 127.0.0.1 9 typ host\","
      "\"sdpMLineIndex\":0,\"sdpMid\":\"0\"}}",
      "{\"id\":\"1\",\"replyid\":\"9\",\"message\":{\"type\":\"answer\",\"sdp\":\"v=0\"}}",
      "{\"id\":\"1\",\"replyid\":\"9\",\"message\":\"BYE\"}",
      "{\"id\":\"1\",\"replyid\":\"12\",\"message\":{\"type\":\"offer\",\"sdp\":\"v=0\"}}",
  };
  std::atomic<size_t> served{0};
  bm::test::ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (request.rfind("GET /connect", 0) == 0) return Reply{{bm::test::HttpOk("{\"ids\":[]}")}};
    if (request.rfind("POST /get", 0) == 0 && served < polls.size()) return Reply{{bm::test::HttpOk(polls[served++])}};
    if (request.rfind("POST /get", 0) == 0) return std::nullopt;
    return Reply{{bm::test::HttpOk("")}};
  });
  ASSERT_TRUE(server.Start());
  auto& c = MakeController();
  c->OnLoginDataAvailable("127.0.0.1", server.port(), 1, "jam");
  c->OnStartSession(0);
  const std::string dropped =
      "Conductor::OnMessageFromPeer() - Dropped a message from peer 9: not in the signalling server's list of the "
      "session's peers, and it has not joined with an offer";
  ASSERT_TRUE(Pump([&] { return log_.Count(dropped) == 3 && c->GetPeerConnection(12) != nullptr; }));
  EXPECT_FALSE(c.PageHas("CONNDN:9"));
  EXPECT_EQ(c->GetPeerConnection(9), nullptr);
  EXPECT_EQ(c->GetPeerIds(), std::vector<int>{12});
  EXPECT_FALSE(log_.Contains("Conductor::OnMessageFromPeer() - Received a message from peer 9"));
}

// A long poll that delivers an offer from a new id each time: connections
// are made up to the session's most, and every further peer is refused with
// a log record (and a line to the page's console).
TEST_F(ConductorFixture, OffersFromEverNewIdsStopAtTheSessionsMostConnections) {
  using Reply = bm::test::LoopbackHttpServer::Reply;
  const int offers = static_cast<int>(Conductor::kMaxPeerConnections) + 4;
  std::atomic<int> served{0};
  bm::test::ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (request.rfind("GET /connect", 0) == 0) return Reply{{bm::test::HttpOk("{\"ids\":[]}")}};
    if (request.rfind("POST /get", 0) == 0) {
      int n = served++;
      if (n >= offers) return std::nullopt;
      return Reply{{bm::test::HttpOk("{\"id\":\"1\",\"replyid\":\"" + std::to_string(100 + n) +
                                     "\",\"message\":{\"type\":\"offer\",\"sdp\":\"v=0\"}}")}};
    }
    return Reply{{bm::test::HttpOk("")}};
  });
  ASSERT_TRUE(server.Start());
  auto& c = MakeController();
  c->OnLoginDataAvailable("127.0.0.1", server.port(), 1, "jam");
  c->OnStartSession(0);
  const std::string lastRefused = "Conductor::InitializePeerConnection() - Peer ID: " + std::to_string(100 + offers - 1) +
                                  ", refused: the session has 16 peer connections, its most";
  ASSERT_TRUE(Pump([&] { return log_.Contains(lastRefused); }, std::chrono::seconds(60)));
  EXPECT_EQ(c->GetPeerIds().size(), Conductor::kMaxPeerConnections);
  EXPECT_EQ(log_.Count("refused: the session has 16 peer connections, its most"), 4u);
  EXPECT_TRUE(c.PageHas("CONLOG:Conductor::OnMessageFromPeer() - Peer ID: " + std::to_string(100 + offers - 1) +
                        ", InitializePeerConnection failed"));
  // A peer that goes makes room for the next.
  OnSignalling(c, [&] { c->DeletePeerConnection(100); });
  c->OnMessageFromPeer(100 + offers - 1, "{\"type\":\"offer\",\"sdp\":\"v=0\"}");
  EXPECT_NE(c->GetPeerConnection(100 + offers - 1), nullptr);
}

TEST_F(ConductorFixture, DisconnectOfAReplacedConnectionLeavesTheNewOne) {
  auto& c = MakeController();
  auto old = FakePeerConnection::Create(7);
  auto fresh = FakePeerConnection::Create(7);
  c->AddPeerConnection(old);
  OnSignalling(c, [&] {
    c->OnIceConnectionChange(7, PC::kIceConnectionDisconnected);
    c->AddPeerConnection(fresh);  // before the deletion runs
  });
  SettleSignalling(c);
  EXPECT_EQ(c->GetPeerConnection(7).get(), fresh.get());
  EXPECT_EQ(old->closeCount.load(), 1);  // closed when it was replaced
  EXPECT_EQ(fresh->closeCount.load(), 0);
}

TEST_F(ConductorFixture, RenegotiationCheckTable) {
  struct Row {
    std::optional<PC::IceConnectionState> state;  // nullopt: no connection
    const char* logged;
    bool renegotiates;
  } rows[] = {
      {std::nullopt, "There is no connection for peer 7", false},
      {PC::kIceConnectionNew, "Renegotiation with peer 7 is necessary", true},
      {PC::kIceConnectionChecking, "Renegotiation with peer 7 is necessary", true},
      {PC::kIceConnectionConnected, "Renegotiation with peer 7 is not necessary, already connected", false},
      {PC::kIceConnectionCompleted, "Renegotiation with peer 7 is not necessary, already connected", false},
      {PC::kIceConnectionFailed, "Renegotiation with peer 7 is necessary", true},
      {PC::kIceConnectionDisconnected, "Renegotiation with peer 7 is necessary", true},
      {PC::kIceConnectionClosed, "Renegotiation with peer 7 is necessary", true},
  };
  auto& c = MakeController();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.logged);
    talk_base::scoped_refptr<FakePeerConnection> connection;
    if (row.state) {
      connection = FakePeerConnection::Create(7);
      connection->iceConnectionState = *row.state;
      c->AddPeerConnection(connection);
    }
    size_t before = log_.Count(row.logged);
    size_t offers = log_.Count("Conductor::ConnectToPeer() - Peer ID: 7");
    OnSignalling(c, [&] { c->RenegotiateWithPeerIfNecessary(7, connection.get()); });
    EXPECT_EQ(log_.Count(row.logged), before + 1);
    // Renegotiating: the connection goes and this side offers anew (here
    // without a factory, so the new offer stops early).
    EXPECT_EQ(log_.Count("Conductor::ConnectToPeer() - Peer ID: 7"), offers + (row.renegotiates ? 1 : 0));
    if (connection) {
      EXPECT_EQ(connection->closeCount.load(), row.renegotiates ? 1 : 0);
      EXPECT_EQ(c->GetPeerConnection(7) == nullptr, row.renegotiates);
    }
    OnSignalling(c, [&] { c->DeletePeerConnection(7); });
  }
}

// The check armed when this side answered belongs to that connection: when
// the peer came back meanwhile, its new connection (still connecting) stays.
TEST_F(ConductorFixture, ARenegotiationCheckOfAReplacedConnectionLeavesTheNewOne) {
  talk_base::ScopedFakeClock clock;
  auto& c = MakeController();
  auto old = FakePeerConnection::Create(7);
  c->AddPeerConnection(old);
  OnSignalling(c, [&] { c->OnCreateSdpSuccess(7, old.get(), new bm::test::Description(webrtc::SessionDescriptionInterface::kAnswer)); });  // arms the check
  auto fresh = FakePeerConnection::Create(7);
  fresh->iceConnectionState = PC::kIceConnectionChecking;
  c->AddPeerConnection(fresh);
  clock.AdvanceTime(Conductor::kRenegotiationDelayMs);
  ASSERT_TRUE(Pump([&] { return log_.Contains("Conductor::RenegotiateWithPeerIfNecessary() - "); }));
  SettleSignalling(c);
  EXPECT_TRUE(log_.Contains(
      "Conductor::RenegotiateWithPeerIfNecessary() - The connection with peer 7 that was checked has been replaced"));
  EXPECT_EQ(c->GetPeerConnection(7).get(), fresh.get());
  EXPECT_EQ(fresh->closeCount.load(), 0);
  EXPECT_FALSE(log_.Contains("Conductor::ConnectToPeer() - Peer ID: 7"));

  // The new connection's own check (armed by its answer) does act on it.
  OnSignalling(c, [&] { c->OnCreateSdpSuccess(7, fresh.get(), new bm::test::Description(webrtc::SessionDescriptionInterface::kAnswer)); });
  clock.AdvanceTime(Conductor::kRenegotiationDelayMs);
  ASSERT_TRUE(Pump([&] { return log_.Contains("Renegotiation with peer 7 is necessary"); }));
  SettleSignalling(c);
  EXPECT_EQ(fresh->closeCount.load(), 1);
}

// A message from a peer without a connection arrives just as the signalling
// thread makes one for that peer (after sign-in, a retry, a renegotiation):
// the connection made there stays, and no second one is made.
TEST_F(ConductorFixture, AMessageArrivingWhileAConnectionIsMadeKeepsThatConnection) {
  // Peer 2 is announced to this client.
  bm::test::HttpExchange(server_.port(), "GET /connect?myid=2&key=jam&clientid= HTTP/1.0\r\n\r\n",
                         std::chrono::seconds(5));
  auto& c = MakeController();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && c->GetPeerConnection(2) != nullptr; }));

  // Holds the signalling thread until the main thread, handling the
  // message, asks it for something; then gives peer 2 a connection first.
  struct MakesAConnection : talk_base::MessageHandler {
    MakesAConnection(bm::test::ControllerUnderTest& c, bm::test::LogCapture& log, bool offer)
        : c(c), log(log), offer(offer) {}
    void OnMessage(talk_base::Message*) override {
      const size_t before = c->signallingThread()->PendingCount();
      started = true;
      bm::test::WaitFor([&] {
        return log.Count("Conductor::OnMessageFromPeer() - Received a message from peer 2") > received &&
               c->signallingThread()->PendingCount() > before;
      }, std::chrono::seconds(10));
      if (offer) {
        // The kit lets other calls in while it makes the connection.
        c->ConnectToPeer(2);
      } else {
        c->AddPeerConnection(FakePeerConnection::Create(2));
      }
      made = c->GetPeerConnection(2);
    }
    bm::test::ControllerUnderTest& c;
    bm::test::LogCapture& log;
    const bool offer;
    size_t received = 0;
    talk_base::scoped_refptr<PC> made;
    std::atomic<bool> started{false};
  };
  for (bool offer : {false, true}) {
    SCOPED_TRACE(offer ? "an offer, made while other calls come in" : "a connection made at once");
    c->DeletePeerConnection(2);
    ASSERT_EQ(c->GetPeerConnection(2), nullptr);
    MakesAConnection makes(c, log_, offer);
    makes.received = log_.Count("Conductor::OnMessageFromPeer() - Received a message from peer 2");
    const size_t connectionsBefore = c->PeerConnectionsMade();
    c->signallingThread()->Post(&makes);
    ASSERT_TRUE(bm::test::WaitFor([&] { return makes.started.load(); }));
    c->OnMessageFromPeer(2, "{}");  // a candidate that does not parse; the connection comes first
    SettleSignalling(c);
    ASSERT_NE(makes.made, nullptr);
    EXPECT_EQ(c->GetPeerConnection(2).get(), makes.made.get());
    EXPECT_EQ(c->PeerConnectionsMade(), connectionsBefore + (offer ? 1 : 0));
    if (!offer) {
      EXPECT_EQ(static_cast<FakePeerConnection*>(makes.made.get())->closeCount.load(), 0);
    }
  }
}

TEST_F(ConductorFixture, FailedDescriptionsAreRetriedAfterADelayAFewTimes) {
  talk_base::ScopedFakeClock clock;
  auto& c = MakeController();
  c->OnStartSession(0);  // the factory, with the tests' media engine
  ASSERT_NE(c->peerConnectionFactory(), nullptr);
  const std::string offer = "Conductor::ConnectToPeer() - Peer ID: 9";
  for (int failure = 1; failure <= Conductor::kMaxCreateSdpRetries + 1; ++failure) {
    SCOPED_TRACE(failure);
    size_t offers = log_.Count(offer);
    OnSignalling(c, [&] { c->OnCreateSdpFailure(9, c->GetPeerConnection(9).get(), "offer", "CreateOffer failed."); });
    EXPECT_EQ(c->GetPeerConnection(9), nullptr);
    clock.AdvanceTime(Conductor::kCreateSdpRetryDelayMs - 1);
    SettleSignalling(c);
    EXPECT_EQ(log_.Count(offer), offers);  // not at once
    clock.AdvanceTime(1);
    if (failure <= Conductor::kMaxCreateSdpRetries) {
      ASSERT_TRUE(Pump([&] { return log_.Count(offer) == offers + 1; }));
      ASSERT_TRUE(Pump([&] { return c->GetPeerConnection(9) != nullptr; }));
    } else {
      SettleSignalling(c);
      EXPECT_EQ(log_.Count(offer), offers);  // given up
      EXPECT_TRUE(log_.Contains("Conductor::OnCreateSdpFailure() - Peer ID: 9, giving up after 4 failed attempts"));
      EXPECT_TRUE(c.PageHas("CONLOG:Conductor::OnCreateSdpFailure() - Peer ID: 9, giving up"));
    }
  }
}

TEST_F(ConductorFixture, AChannelIdUsedAgainBelongsToTheNewPeerOnly) {
  auto& c = MakeController();
  c->SetPeerChannel(1, 5);
  c->SetPeerChannel(2, 6);
  EXPECT_EQ(c->GetPeerIdForChannel(5), 1);
  // Peer 1's channel went and the engine hands out 5 again, to peer 3.
  c->OnChannelManagerChannelCreated(5, 3);
  EXPECT_EQ(c->GetPeerIdForChannel(5), 3);
  EXPECT_EQ(c->GetChannelIdForPeer(1), -1);
  c->OnChannelStartSend(5);
  EXPECT_EQ(c.PageCount("CONNUP:"), 1u);
  EXPECT_TRUE(c.PageHas("CONNUP:3"));
  // A deleted connection takes its peer's entry with it; leaving takes all.
  OnSignalling(c, [&] { c->DeletePeerConnection(3); });
  EXPECT_EQ(c->GetPeerIdForChannel(5), -1);
  EXPECT_EQ(c->GetChannelIdForPeer(2), 6);
  c->OnLeaveSession();
  EXPECT_EQ(c->GetChannelIdForPeer(2), -1);
  c->OnChannelStartSend(6);
  EXPECT_EQ(c.PageCount("CONNUP:"), 1u);
}

TEST_F(ConductorFixture, SignallingMessagesGoOutOneAtATimeInOrder) {
  auto& c = MakeController();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c); }));
  ASSERT_TRUE(Pump([&] { return !c->peerConnectionClient()->IsControlSocketBusy(); }));
  for (int n = 1; n <= 3; ++n)
    c->QueuePeerMessage(std::make_unique<PendingPeerMessage>(2, "{\"n\":" + std::to_string(n) + "}", c->signallingGeneration()));
  EXPECT_TRUE(c->peerConnectionClient()->IsControlSocketBusy());
  EXPECT_EQ(c->PendingPeerMessageCount(), 2u);  // the first is under way
  ASSERT_TRUE(Pump([&] { return server_.SendBodies().size() == 3; }));
  auto bodies = server_.SendBodies();
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(bodies[n - 1].find("\"message\":{\"n\":" + std::to_string(n) + "}"), std::string::npos) << bodies[n - 1];

  // Signing out drops what is still queued.
  ASSERT_TRUE(Pump([&] { return !c->peerConnectionClient()->IsControlSocketBusy(); }));
  c->QueuePeerMessage(std::make_unique<PendingPeerMessage>(2, "{\"n\":4}", c->signallingGeneration()));
  c->QueuePeerMessage(std::make_unique<PendingPeerMessage>(2, "{\"n\":5}", c->signallingGeneration()));
  EXPECT_EQ(c->PendingPeerMessageCount(), 1u);
  c->DisconnectFromSignallingServer();
  EXPECT_EQ(c->PendingPeerMessageCount(), 0u);
  ASSERT_TRUE(Pump([&] { return server_.Members("jam").empty(); }));
  EXPECT_EQ(server_.SendBodies().size(), 4u);
}

TEST_F(ConductorFixture, ASendTheClientRefusesSignsOut) {
  auto& c = MakeController();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && !c->peerConnectionClient()->IsControlSocketBusy(); }));
  c->QueuePeerMessage(std::make_unique<PendingPeerMessage>(-1, "{\"lost\":1}", c->signallingGeneration()));
  EXPECT_TRUE(log_.Contains("Conductor::SendNextPendingPeerMessage() - PeerConnectionClient::SendToPeer() failed"));
  ASSERT_TRUE(Pump([&] { return server_.Members("jam").empty(); }));
  ASSERT_TRUE(Pump([&] { return c->peerConnectionClient()->state() == signalling::PeerConnectionClient::NOT_CONNECTED; }));
  EXPECT_TRUE(server_.SendBodies().empty());
}

TEST_F(ConductorFixture, IncomingMessageTable) {
  // Peer 2 is in the session before this client signs in, so the server
  // announces it; this client then offers to it.
  bm::test::HttpExchange(server_.port(), "GET /connect?myid=2&key=jam&clientid= HTTP/1.0\r\n\r\n",
                         std::chrono::seconds(5));
  auto& c = MakeController();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && c->GetPeerConnection(2) != nullptr; }));
  ASSERT_TRUE(Pump([&] { return !server_.SendBodies().empty(); }));  // the offer
  const std::string secret = "Zq7Xy8ThisIsTheIcePassword";
  const std::string sdpWithSecret = "v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\na=ice-pwd:" + secret + "\\r\\n";

  struct Row {
    const char* name;
    int peerId;
    std::string message;
    std::string logged;    // in the log file
    std::string console;   // "" when the page is not told
  } rows[] = {
      {"bad JSON", 2, "{\"type\":\"offer\",", "Conductor::OnMessageFromPeer() - peer 2, cannot parse JSON message", ""},
      {"empty object", 2, "{}", "Conductor::OnMessageFromPeer() - Can't parse received message from peer 2: '{}'",
       "CONLOG:Can't parse received message from peer 2: '{}'"},
      {"offer without sdp", 2, "{\"type\":\"offer\"}",
       "Conductor::OnMessageFromPeer() - (1) Can't parse received session description message from peer 2",
       "CONLOG:Can't parse received session description message from peer 2"},
      {"offer with a broken sdp", 2, "{\"type\":\"offer\",\"sdp\":\"x=0\\r\\n" + sdpWithSecret + "\"}",
       "Conductor::OnMessageFromPeer() - (2) Can't parse received session description message from peer 2",
       "CONLOG:Can't parse received session description message from peer 2"},
      {"bad candidate", 2, "{\"sdpMid\":\"audio\",\"sdpMLineIndex\":0,\"candidate\":\"candidate:garbage\"}",
       "Conductor::OnMessageFromPeer() - Can't parse received candidate message from peer 2",
       "CONLOG:Can't parse received candidate message from peer 2"},
      {"candidate of the wrong kind", 2, "{\"sdpMid\":\"audio\",\"sdpMLineIndex\":\"0\",\"candidate\":\"x\"}",
       "Conductor::OnMessageFromPeer() - Can't parse received message from peer 2",
       "CONLOG:Can't parse received message from peer 2"},
      {"answer", 2, "{\"type\":\"answer\",\"sdp\":\"" + sdpWithSecret + "\"}",
       "Conductor::OnMessageFromPeer() - Received answer from peer 2", "CONLOG:Received answer from peer 2"},
      {"unknown peer", 9, "{\"sdpMid\":\"audio\",\"sdpMLineIndex\":0,\"candidate\":\"x\"}",
       "Conductor::OnMessageFromPeer() - Dropped a message from peer 9: not in the signalling server's list of the "
       "session's peers, and it has not joined with an offer",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    c.page.clear();
    size_t before = log_.Count(row.logged);
    c->OnMessageFromPeer(row.peerId, row.message);
    EXPECT_EQ(log_.Count(row.logged), before + 1) << row.logged;
    if (!row.console.empty()) {
      EXPECT_TRUE(c.PageHas(row.console));
    } else {
      EXPECT_EQ(c.PageCount("CONLOG:"), 0u);
    }
    // Nothing was answered, and the known peer's connection is kept.
    EXPECT_FALSE(log_.Contains("OnCreateSdpSuccess() - Type: answer"));
    EXPECT_NE(c->GetPeerConnection(2), nullptr);
  }
  EXPECT_EQ(c->GetPeerConnection(9), nullptr);
  // No record and no page message holds the ICE password.
  EXPECT_FALSE(log_.Contains(secret));
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(secret), std::string::npos);
  for (const auto& message : c.page) EXPECT_EQ(message.find(secret), std::string::npos) << message;
}

}  // namespace
}  // namespace quvo::app

namespace quvo::app {
namespace {

TEST(IceServerSettingTest, EnvironmentVariableWhenSetAndNotEmpty) {
  {
    bm::test::ScopedEnv env("WEBRTC_CONNECT", "stun:192.0.2.7:3478");
    EXPECT_EQ(GetPeerConnectionString(), "stun:192.0.2.7:3478");
  }
  {
    bm::test::ScopedEnv env("WEBRTC_CONNECT", "");
    EXPECT_EQ(GetPeerConnectionString(), kDefaultIceServerUri);
  }
  {
    bm::test::ScopedEnv env("WEBRTC_CONNECT", std::nullopt);
    EXPECT_EQ(GetPeerConnectionString(), kDefaultIceServerUri);
  }
}

TEST_F(ConductorFixture, ALostSignallingConnectionDropsThePeersButNotTheSession) {
  auto& c = MakeController();
  c->OnStartSession(0);
  auto connection = bm::test::FakePeerConnection::Create(3);
  c->AddPeerConnection(connection);
  c->SetPeerChannel(3, 8);
  c->OnDisconnected();
  EXPECT_TRUE(c->GetPeerIds().empty());
  EXPECT_EQ(connection->closeCount.load(), 1);
  EXPECT_EQ(c->GetPeerIdForChannel(8), -1);
  EXPECT_EQ(c->sessionState(), kInSession);
}

}  // namespace
}  // namespace quvo::app
