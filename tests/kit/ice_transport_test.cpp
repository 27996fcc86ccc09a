// Two ICE transports on loopback, each on a kit thread of its own. They
// connect; then one stops answering (its thread is held, as a peer that was
// killed answers nothing) and the other reports the connection it had as
// lost (disconnected), not as checks that failed.
#include "kit/ice_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "kit/invoke.h"
#include "kit/thread.h"

namespace cricket {
namespace {

using namespace std::chrono_literals;

// What one transport reported (on its thread).
struct Recorder : IceTransportObserver {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Candidate> candidates;
  bool gathered = false;
  std::vector<IceTransportState> states;

  void OnIceCandidate(const Candidate& candidate) override {
    std::lock_guard<std::mutex> lock(mutex);
    candidates.push_back(candidate);
  }
  void OnIceGatheringDone() override {
    std::lock_guard<std::mutex> lock(mutex);
    gathered = true;
    changed.notify_all();
  }
  void OnIceStateChange(IceTransportState state) override {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(state);
    changed.notify_all();
  }
  void OnIcePacket(const uint8_t*, size_t) override {}

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
  bool Reached(IceTransportState state, std::chrono::milliseconds timeout) {
    return WaitFor([&] { return !states.empty() && states.back() == state; }, timeout);
  }
  std::string History() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string text;
    for (auto s : states) text += std::string(IceTransportStateName(s)) + " ";
    return text;
  }
};

TEST(IceTransportTest, APeerThatStopsAnsweringAfterConnectingLeavesItDisconnected) {
  talk_base::Thread threadA, threadB;
  ASSERT_TRUE(threadA.Start());
  ASSERT_TRUE(threadB.Start());
  Recorder seenA, seenB;
  std::unique_ptr<IceTransport> a, b;
  PortAllocator loopback;
  loopback.local_addresses = {"127.0.0.1"};
  talk_base::Invoke(&threadA, [&] {
    a = std::make_unique<IceTransport>(&threadA, loopback, &seenA);
    a->SetControlling(true);
  });
  talk_base::Invoke(&threadB, [&] {
    b = std::make_unique<IceTransport>(&threadB, loopback, &seenB);
    b->SetControlling(false);
  });
  ASSERT_TRUE(a->ok() && b->ok());
  ASSERT_TRUE(talk_base::Invoke(&threadA, [&] {
    return a->SetRemoteCredentials(b->local_ufrag(), b->local_pwd()) && a->StartGathering();
  }));
  ASSERT_TRUE(talk_base::Invoke(&threadB, [&] {
    return b->SetRemoteCredentials(a->local_ufrag(), a->local_pwd()) && b->StartGathering();
  }));
  ASSERT_TRUE(seenA.WaitFor([&] { return seenA.gathered; }, 10s));
  ASSERT_TRUE(seenB.WaitFor([&] { return seenB.gathered; }, 10s));
  // Candidates cross once both have gathered (the threads never wait on
  // each other).
  talk_base::Invoke(&threadA, [&] {
    for (const auto& c : seenB.candidates) a->AddRemoteCandidate(c);
    a->SetRemoteGatheringDone();
  });
  talk_base::Invoke(&threadB, [&] {
    for (const auto& c : seenA.candidates) b->AddRemoteCandidate(c);
    b->SetRemoteGatheringDone();
  });
  ASSERT_TRUE(seenA.Reached(IceTransportState::kConnected, 15s)) << seenA.History();
  ASSERT_TRUE(seenB.Reached(IceTransportState::kConnected, 15s)) << seenB.History();

  std::atomic<bool> release{false};
  std::thread holder([&] {
    talk_base::Invoke(&threadB, [&] {
      while (!release.load()) std::this_thread::sleep_for(10ms);
    });
  });
  // libnice gives up on a silent peer after its consent checks go
  // unanswered for some seconds.
  EXPECT_TRUE(seenA.Reached(IceTransportState::kDisconnected, 60s)) << seenA.History();
  {
    std::lock_guard<std::mutex> lock(seenA.mutex);
    for (auto s : seenA.states) EXPECT_NE(s, IceTransportState::kFailed);
  }
  release = true;
  holder.join();
  talk_base::Invoke(&threadA, [&] { a.reset(); });
  talk_base::Invoke(&threadB, [&] { b.reset(); });
  threadA.Stop();
  threadB.Stop();
}

}  // namespace
}  // namespace cricket
