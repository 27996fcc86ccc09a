// What a session that was left, or a connection that was replaced, leaves
// behind must not act on what came after it: a connection still being made
// when the session is left, an offer or answer made for a connection that is
// no longer the peer's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "app/peer_observers.h"
#include "kit/jsep.h"
#include "tests/app/conductor_fixture.h"
#include "tests/app/fake_peer_connection.h"
#include "tests/bridge/ws_test_client.h"
#include "tests/support/test_support.h"

namespace quvo::app {
namespace {

using bm::test::ConductorFixture;
using bm::test::FakePeerConnection;
using bm::test::OnSignalling;
using bm::test::SettleSignalling;
using PC = webrtc::PeerConnectionInterface;

// The session is left while the offers after sign-in are making a
// connection: the kit waits for the worker thread then and lets the leave's
// calls in. The connection is closed once made, not kept, and the next
// login's connection is a new one of its own.
TEST_F(ConductorFixture, AConnectionMadeWhileTheSessionIsLeftIsNotKept) {
  // Peers 2 and 3 are there before this client signs in, so this client
  // offers to both, one after the other.
  for (int peer : {2, 3}) {
    bm::test::HttpExchange(server_.port(),
                           "GET /connect?myid=" + std::to_string(peer) + "&key=jam&clientid= HTTP/1.0\r\n\r\n",
                           std::chrono::seconds(5));
  }
  auto& c = MakeController();
  Login(c, 1);
  ASSERT_NE(c->peerConnectionFactory(), nullptr);

  // Holds the worker thread, and with it the making of peer 2's connection,
  // until the leave has deleted the session's connections.
  const std::string deleted = "Conductor::DeleteAllPeerConnections()";
  const size_t deletedBefore = log_.Count(deleted);
  struct HoldsTheWorker : talk_base::MessageHandler {
    explicit HoldsTheWorker(std::function<bool()> until) : until(std::move(until)) {}
    void OnMessage(talk_base::Message*) override {
      started = true;
      released = bm::test::WaitFor(until, std::chrono::seconds(30));
      done = true;
    }
    std::function<bool()> until;
    std::atomic<bool> started{false}, released{false}, done{false};
  } hold([&] { return log_.Count(deleted) > deletedBefore; });
  c->workerThread()->Post(&hold);
  ASSERT_TRUE(bm::test::WaitFor([&] { return hold.started.load(); }));

  // The sign-in's offer to peer 2 has begun making its connection.
  ASSERT_TRUE(Pump([&] { return log_.Contains("Conductor::ConnectToPeer() - Peer ID: 2"); }));
  const std::string sent = "Conductor::SendMessageToPeer() - Sending message to peer 2";
  const size_t sentBefore = log_.Count(sent);
  c->OnLeaveSession();
  ASSERT_TRUE(bm::test::WaitFor([&] { return hold.done.load(); }, std::chrono::seconds(40)));
  EXPECT_TRUE(hold.released.load()) << "the leave did not get in while the connection was made";
  SettleSignalling(c);  // the offers after sign-in have ended
  // The connection was closed once made, not kept, and nothing was offered
  // on it; peer 3 got no connection either.
  EXPECT_EQ(c->GetPeerConnection(2), nullptr);
  EXPECT_TRUE(c->GetPeerIds().empty());
  EXPECT_EQ(log_.Count(sent), sentBefore);
  EXPECT_TRUE(log_.Contains("Conductor::InitializePeerConnection() - Peer ID: 2, closed: the session it was made "
                            "for was left while it was made"));

  EXPECT_FALSE(log_.Contains("Conductor::ConnectToPeer() - Peer ID: 3"));

  // The next login offers to both on connections made in that session.
  const size_t madeInTheFirst = c->PeerConnectionsMade();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && c->GetPeerIds().size() == 2; }));
  EXPECT_EQ(c->PeerConnectionsMade(), madeInTheFirst + 2);
  EXPECT_EQ(c->GetPeerIds(), (std::vector<int>{2, 3}));
}

// A description as the kit makes it, enough for the controller.
struct Description : webrtc::SessionDescriptionInterface {
  explicit Description(std::string type) : type_(std::move(type)) {}
  cricket::SessionDescription* description() override { return nullptr; }
  const cricket::SessionDescription* description() const override { return nullptr; }
  std::string session_id() const override { return "1"; }
  std::string session_version() const override { return "1"; }
  std::string type() const override { return type_; }
  bool AddCandidate(const webrtc::IceCandidateInterface*) override { return false; }
  size_t number_of_mediasections() const override { return 0; }
  bool ToString(std::string* out) const override {
    *out = "v=0\r\n";
    return true;
  }
  std::string type_;
};

// An offer or answer made for a connection that has since been replaced
// (the peer offered anew, the check renegotiated) belongs to that
// connection: it is neither applied to the peer's new one nor sent, and
// one that failed does not take the new one down.
TEST_F(ConductorFixture, ADescriptionMadeForAReplacedConnectionIsDropped) {
  auto& c = MakeController();
  const std::string sent = "Conductor::SendMessageToPeer() - Sending message to peer 7";
  for (bool created : {true, false}) {
    SCOPED_TRACE(created ? "created" : "failed");
    auto old = FakePeerConnection::Create(7);
    c->AddPeerConnection(old);
    auto request = SinglePeerCreateSdpObserver::Create(7, old.get(), c.conductor.get());
    auto fresh = FakePeerConnection::Create(7);
    c->AddPeerConnection(fresh);
    const size_t sentBefore = log_.Count(sent);
    OnSignalling(c, [&] {
      if (created) {
        request->OnSuccess(new Description(webrtc::SessionDescriptionInterface::kAnswer));
      } else {
        request->OnFailure("answer", "CreateAnswer failed.");
      }
    });
    SettleSignalling(c);
    EXPECT_EQ(c->GetPeerConnection(7).get(), fresh.get());
    EXPECT_EQ(fresh->setLocalDescriptionCount.load(), 0);
    EXPECT_EQ(fresh->closeCount.load(), 0);
    EXPECT_EQ(old->setLocalDescriptionCount.load(), 0);
    EXPECT_EQ(log_.Count(sent), sentBefore);
    EXPECT_TRUE(log_.Contains(std::string("Conductor::") + (created ? "OnCreateSdpSuccess" : "OnCreateSdpFailure") +
                              "() - Peer ID: 7, dropped: the connection it was made for is no longer the peer's"));
    OnSignalling(c, [&] { c->DeletePeerConnection(7); });
  }
  // One made for the peer's own connection is applied and sent.
  auto current = FakePeerConnection::Create(7);
  c->AddPeerConnection(current);
  auto request = SinglePeerCreateSdpObserver::Create(7, current.get(), c.conductor.get());
  const size_t sentBefore = log_.Count(sent);
  OnSignalling(c, [&] { request->OnSuccess(new Description(webrtc::SessionDescriptionInterface::kOffer)); });
  EXPECT_EQ(current->setLocalDescriptionCount.load(), 1);
  EXPECT_EQ(log_.Count(sent), sentBefore + 1);
}

}  // namespace
}  // namespace quvo::app
