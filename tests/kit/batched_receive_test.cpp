// Batched receiving on two ICE transports connected over loopback, each on a
// kit thread of its own: with a sound card's playout clock running,
// datagrams reach the receiver before the playout block that needs them,
// without a wake-up each.
#include "kit/batched_receive.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/realtime_priority.h"
#include "kit/ice_transport.h"
#include "tests/kit/ice_pair.h"
#include "kit/invoke.h"
#include "kit/thread.h"

namespace cricket {
namespace {

using namespace std::chrono_literals;

// What one transport reported, with the datagrams it received.
struct ReceiveRecorder : test::IceRecorder {
  // The send time a datagram carries, and when it came.
  void OnIcePacket(const uint8_t* data, size_t length) override {
    if (length < 9) return;
    int64_t sent = 0;
    std::memcpy(&sent, data + 1, sizeof sent);
    std::lock_guard<std::mutex> lock(mutex);
    packets.emplace_back(sent, NowNs());
    changed.notify_all();
  }
  std::vector<std::pair<int64_t, int64_t>> packets;  // (sent, received) on CLOCK_MONOTONIC

  static int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
};

// Voluntary context switches (sleeps that ended) of one thread of this process.
long VoluntarySleepsOf(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

void SleepUntilNs(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// A sound card pulls a 10 ms block every 10 ms; seven peers' datagrams come
// at phases spread over the period. Each datagram must reach the receiver
// before the first block that starts after it was sent, as it would with a
// wake-up per datagram, but the receiving thread wakes far fewer times than
// datagrams come.
TEST(BatchedReceiveTest, DeliversBeforeTheNextPlayoutBlockWithoutAWakeUpPerDatagram) {
  constexpr int64_t kPeriodNs = 10000000;
  constexpr int kPeers = 7;
  test::ConnectedIcePair<ReceiveRecorder> pair;
  ASSERT_NO_FATAL_FAILURE(pair.Connect());
  talk_base::Invoke(&pair.threadA, [&] { pair.a->SetBatchedReceive(true); });
  talk_base::Invoke(&pair.threadB, [&] { pair.b->SetBatchedReceive(true); });
  const long receiverTid = talk_base::Invoke(&pair.threadB, [] { return static_cast<long>(::syscall(SYS_gettid)); });

  std::mutex blocksMutex;
  std::vector<int64_t> blocks;
  std::atomic<bool> stop{false};
  std::thread card;
  // Joined however the test leaves.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, card};
  card = std::thread([&] {
    // As a sound card's callback thread, where the system allows it.
    quvo::utilities::TryRealtimePriority("test card");
    int64_t next = ReceiveRecorder::NowNs();
    while (!stop.load()) {
      SleepUntilNs(next);
      talk_base::NotePlayoutBlock(480, 48000);
      {
        std::lock_guard<std::mutex> lock(blocksMutex);
        blocks.push_back(next);
      }
      next += kPeriodNs;
    }
  });
  // The clock is trusted after half a second of steady blocks (longer when
  // a busy machine makes this thread miss some).
  const auto trustedBy = std::chrono::steady_clock::now() + 20s;
  while (talk_base::NextDrainNs(ReceiveRecorder::NowNs()) < 0 && std::chrono::steady_clock::now() < trustedBy) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(talk_base::NextDrainNs(ReceiveRecorder::NowNs()), 0);

  const long sleepsBefore = VoluntarySleepsOf(receiverTid);
  constexpr int kDatagrams = 300 * kPeers;  // three seconds' worth of seven peers
  int64_t at = ReceiveRecorder::NowNs();
  for (int i = 0; i < kDatagrams; ++i) {
    at += kPeriodNs / kPeers + (i % 3) * 137000;  // phases wander through the period
    SleepUntilNs(at);
    uint8_t datagram[32] = {0x80};
    const int64_t now = ReceiveRecorder::NowNs();
    std::memcpy(datagram + 1, &now, sizeof now);
    ASSERT_EQ(pair.a->Send(datagram, sizeof datagram), static_cast<int>(sizeof datagram));
  }
  ASSERT_TRUE(pair.seenB.WaitFor([&] { return pair.seenB.packets.size() == static_cast<size_t>(kDatagrams); }, 5s))
      << pair.seenB.packets.size() << " of " << kDatagrams;
  const long wakeUps = VoluntarySleepsOf(receiverTid) - sleepsBefore;
  stop = true;
  card.join();

  std::vector<int64_t> blockTimes;
  {
    std::lock_guard<std::mutex> lock(blocksMutex);
    blockTimes = blocks;
  }
  std::lock_guard<std::mutex> lock(pair.seenB.mutex);
  int eligible = 0, inTime = 0;
  for (const auto& [sent, received] : pair.seenB.packets) {
    auto block = std::upper_bound(blockTimes.begin(), blockTimes.end(), sent);
    // A datagram sent in the last moments before a block may miss it with or
    // without batching (the thread has to wake); the rest must make it.
    if (block == blockTimes.end() || *block - sent < 3000000) continue;
    ++eligible;
    if (received <= *block) ++inTime;
  }
  ASSERT_GT(eligible, kDatagrams / 2);
  // A generous margin for a loaded machine's scheduling; a drain after the
  // block would deliver almost none in time.
  EXPECT_GE(inTime, eligible * 95 / 100) << inTime << " of " << eligible << " before their block";
  // About half: a drain, the datagrams of the last 2 ms before the block and
  // the first one after it, in each period of seven; one each without
  // batching.
  EXPECT_LT(wakeUps, kDatagrams * 8 / 10) << wakeUps << " wake-ups for " << kDatagrams << " datagrams";
  EXPECT_GT(talk_base::BatchedPollTotals().drains, 0u);
  talk_base::ResetPlayoutClockForTesting();
}

}  // namespace
}  // namespace cricket
