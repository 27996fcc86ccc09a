// Two ICE transports on loopback, each on a kit thread of its own. They
// connect; then one stops answering (its thread is held, as a peer that was
// killed answers nothing) and the other reports the connection it had as
// lost (disconnected), not as checks that failed.
#include "kit/ice_transport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "kit/invoke.h"
#include "kit/thread.h"
#include "tests/kit/ice_pair.h"
#include "tests/support/test_support.h"

namespace cricket {
namespace {

using namespace std::chrono_literals;

using Recorder = test::IceRecorder;

TEST(IceTransportTest, APeerThatStopsAnsweringAfterConnectingLeavesItDisconnected) {
  test::ConnectedIcePair<> pair;
  ASSERT_NO_FATAL_FAILURE(pair.Connect());
  Recorder& seenA = pair.seenA;
  talk_base::Thread& threadB = pair.threadB;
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
}

// Near the process's limit of descriptors no agent is made (GLib would abort
// the process when libnice cannot get one for its wakeup); with room again,
// one is.
TEST(IceTransportTest, NoAgentIsMadeWhenFileDescriptorsRunShort) {
  talk_base::Thread thread;
  ASSERT_TRUE(thread.Start());
  Recorder seen;
  PortAllocator loopback;
  loopback.local_addresses = {"127.0.0.1"};
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(bm::test::OpenDescriptors() + 3);
  ASSERT_LE(tight.rlim_cur, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool madeWhenShort = talk_base::Invoke(&thread, [&] { return IceTransport(&thread, loopback, &seen).ok(); });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(madeWhenShort);
  EXPECT_TRUE(talk_base::Invoke(&thread, [&] { return IceTransport(&thread, loopback, &seen).ok(); }));
  thread.Stop();
}

}  // namespace
}  // namespace cricket
