// What a session that was left, or a connection that was replaced, leaves
// behind must not act on what came after it: a connection still being made
// when the session is left, an offer or answer made for a connection that is
// no longer the peer's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/peer_observers.h"
#include "kit/jsep.h"
#include "tests/app/conductor_fixture.h"
#include "tests/app/fake_peer_connection.h"
#include "tests/bridge/ws_test_client.h"
#include "tests/support/test_support.h"

namespace quvo::app {
namespace {

using bm::test::ConductorFixture;
using bm::test::Description;
using bm::test::FakePeerConnection;
using bm::test::OnSignalling;
using bm::test::SettleSignalling;
using PC = webrtc::PeerConnectionInterface;

// Peers 2 and 3 are there before the controller signs in, so it offers to
// both, one after the other. The worker thread is held, and with it the
// making of peer 2's connection (the kit waits for the worker then and lets
// other calls in), until the session's connections have been deleted.
class ConnectionsBeingMade : public ConductorFixture {
 protected:
  struct HoldsTheWorker : talk_base::MessageHandler {
    explicit HoldsTheWorker(std::function<bool()> until) : until(std::move(until)) {}
    void OnMessage(talk_base::Message*) override {
      started = true;
      released = bm::test::WaitFor(until, std::chrono::seconds(30));
      done = true;
    }
    std::function<bool()> until;
    std::atomic<bool> started{false}, released{false}, done{false};
  };

  // Returns once c's offer to peer 2 after sign-in is making its connection.
  void SignInAndHoldTheFirstOffer(bm::test::ControllerUnderTest& c) {
    for (int peer : {2, 3}) {
      bm::test::HttpExchange(server_.port(),
                             "GET /connect?myid=" + std::to_string(peer) + "&key=jam&clientid= HTTP/1.0\r\n\r\n",
                             std::chrono::seconds(5));
    }
    Login(c, 1);
    ASSERT_NE(c->peerConnectionFactory(), nullptr);
    const size_t deletedBefore = log_.Count(kDeleted);
    hold_ = std::make_unique<HoldsTheWorker>([this, deletedBefore] { return log_.Count(kDeleted) > deletedBefore; });
    c->workerThread()->Post(hold_.get());
    ASSERT_TRUE(bm::test::WaitFor([&] { return hold_->started.load(); }));
    ASSERT_TRUE(Pump([&] { return log_.Contains("Conductor::ConnectToPeer() - Peer ID: 2"); }));
  }

  // Once the worker was let go: whether the deletion got in while the
  // connection was made.
  bool HeldUntilDeleted() {
    return bm::test::WaitFor([&] { return hold_->done.load(); }, std::chrono::seconds(40)) && hold_->released.load();
  }

  static constexpr char kDeleted[] = "Conductor::DeleteAllPeerConnections()";
  std::unique_ptr<HoldsTheWorker> hold_;
};

// The session is left meanwhile: the connection is closed once made, not
// kept, nothing is offered on it, peer 3 gets none, and the next login's
// connections are new ones of its own.
TEST_F(ConnectionsBeingMade, AConnectionMadeWhileTheSessionIsLeftIsNotKept) {
  auto& c = MakeController();
  SignInAndHoldTheFirstOffer(c);
  const std::string sent = "Conductor::SendMessageToPeer() - Sending message to peer 2";
  const size_t sentBefore = log_.Count(sent);
  c->OnLeaveSession();
  ASSERT_TRUE(HeldUntilDeleted()) << "the leave did not get in while the connection was made";
  SettleSignalling(c);  // the offers after sign-in have ended
  EXPECT_EQ(c->GetPeerConnection(2), nullptr);
  EXPECT_TRUE(c->GetPeerIds().empty());
  EXPECT_EQ(log_.Count(sent), sentBefore);
  EXPECT_TRUE(log_.Contains("Conductor::InitializePeerConnection() - Peer ID: 2, closed: the session it was made "
                            "for was left while it was made"));
  EXPECT_FALSE(log_.Contains("Conductor::ConnectToPeer() - Peer ID: 3"));

  const size_t madeInTheFirst = c->PeerConnectionsMade();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c) && c->GetPeerIds().size() == 2; }));
  EXPECT_EQ(c->PeerConnectionsMade(), madeInTheFirst + 2);
  EXPECT_EQ(c->GetPeerIds(), (std::vector<int>{2, 3}));
}

// The controller is closed meanwhile (the program ends): no connection is
// left after Close, when the threads it needs are gone.
TEST_F(ConnectionsBeingMade, NoConnectionIsMadeAfterTheControllerIsClosed) {
  auto& c = MakeController();
  SignInAndHoldTheFirstOffer(c);
  c->Close();
  ASSERT_TRUE(HeldUntilDeleted()) << "Close did not get in while the connection was made";
  EXPECT_TRUE(c->GetPeerIds().empty());
  EXPECT_FALSE(log_.Contains("Conductor::ConnectToPeer() - Peer ID: 3"));
}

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
