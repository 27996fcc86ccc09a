/*
 * ConnectedIcePair builds one ICE transport on each of two threads, a controlling and b
 * controlled, and brings them to connected over loopback. IceRecorder keeps each transport's
 * callbacks under a mutex so the test thread can wait on them. Connect follows a fixed order: it
 * starts the threads, creates each transport on its own thread, and sets credentials and starts
 * gathering. It then waits for both to finish gathering, gives each the other's full candidate
 * list, and waits for connected. The destructor resets each transport on its own thread before
 * stopping the threads.
 */
#pragma once
// Two ICE transports on threads of their own, connected over loopback, and
// what each reported. The recorder is a parameter so that a test can also
// keep what its transport received.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/ice_transport.h"
#include "kit/invoke.h"
#include "kit/thread.h"

namespace cricket::test {

// What one transport reported (on its thread).
struct IceRecorder : IceTransportObserver {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Candidate> candidates;
  bool gathered = false;
  std::vector<IceTransportState> states;

  // This does not notify; waiters are woken only by gathering done or a state change, and the
  // candidates are read only after gathered is set.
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

  // The predicate is evaluated with the mutex held.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
  // True only when the most recent state equals the one asked for; states passed through earlier
  // do not count.
  bool Reached(IceTransportState state, std::chrono::milliseconds timeout) {
    return WaitFor([&] { return !states.empty() && states.back() == state; }, timeout);
  }
  // State names separated by spaces, with a trailing space, for failure messages.
  std::string History() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string text;
    for (auto s : states) text += std::string(IceTransportStateName(s)) + " ";
    return text;
  }
};

// Recorder must offer what Connect uses: candidates, gathered, WaitFor, Reached and History.
template <typename Recorder = IceRecorder>
struct ConnectedIcePair {
  talk_base::Thread threadA, threadB;
  Recorder seenA, seenB;
  std::unique_ptr<IceTransport> a, b;

  // a controls; call with ASSERT_NO_FATAL_FAILURE.
  void Connect() {
    using namespace std::chrono_literals;
    ASSERT_TRUE(threadA.Start());
    ASSERT_TRUE(threadB.Start());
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
    // Checked from the test thread once both creations have returned.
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
  }
  // This also runs after a Connect that stopped on a failed assertion; resetting an empty pointer
  // does nothing.
  ~ConnectedIcePair() {
    talk_base::Invoke(&threadA, [&] { a.reset(); });
    talk_base::Invoke(&threadB, [&] { b.reset(); });
    threadA.Stop();
    threadB.Stop();
  }
};

}  // namespace cricket::test
