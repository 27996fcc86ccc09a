// Batched receiving on ICE transports connected over loopback, each on a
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
#include <set>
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

// A sound card's block times: steady every 10 ms, or with every 60th block
// pulled 3 ms early (a driver that catches up on a late period).
struct CardCase {
  const char* name;
  int earlyEvery;  // 0: never
  // Wake-ups of the batched receiver at most, per hundred datagrams: about
  // half with a steady card (a drain, the datagrams of the last 2 ms before
  // the block and the first one after it, in each period of seven). 0: not
  // measured (the window before each block opens as much earlier as the
  // early blocks come, and a busy machine's wake-ups then come near one a
  // datagram).
  int wakeUpsPerHundred;
};

void PrintTo(const CardCase& card, std::ostream* out) { *out << card.name; }

class BatchedReceiveTest : public ::testing::TestWithParam<CardCase> {};

// Two pairs of transports receive the same datagrams, one batched, one read
// as each datagram comes, while the card pulls its blocks; seven peers'
// datagrams come at phases spread over the period. A datagram that came
// before a block must reach the batched receiver before that block, also
// when the block is early (the card here is early often enough for the lead
// to remember it), as it reaches the other; and with a steady card
// the batched receiver wakes far fewer times than datagrams come. A loaded
// machine makes both late now and then: the two are compared.
TEST_P(BatchedReceiveTest, DeliversBeforeEveryPlayoutBlockAsWithAWakeUpPerDatagram) {
  const CardCase card = GetParam();
  constexpr int64_t kPeriodNs = 10000000;
  constexpr int64_t kEarlyNs = 3000000;
  constexpr int kPeers = 7;
  test::ConnectedIcePair<ReceiveRecorder> batched, plain;
  ASSERT_NO_FATAL_FAILURE(batched.Connect());
  ASSERT_NO_FATAL_FAILURE(plain.Connect());
  talk_base::Invoke(&batched.threadA, [&] { batched.a->SetBatchedReceive(true); });
  talk_base::Invoke(&batched.threadB, [&] { batched.b->SetBatchedReceive(true); });
  const long receiverTid =
      talk_base::Invoke(&batched.threadB, [] { return static_cast<long>(::syscall(SYS_gettid)); });

  // When each block was pulled (later than planned when the machine is
  // busy), and whether it was one of the early ones.
  struct Block {
    int64_t pulled;
    bool early;
    bool operator<(int64_t ns) const { return pulled < ns; }
  };
  std::mutex blocksMutex;
  std::vector<Block> blocks;
  std::atomic<bool> stop{false};
  std::thread cardThread;
  // Joined however the test leaves.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
      talk_base::ResetPlayoutClockForTesting();
    }
  } joiner{stop, cardThread};
  cardThread = std::thread([&] {
    // As a sound card's callback thread, where the system allows it.
    quvo::utilities::TryRealtimePriority("test card");
    int64_t next = ReceiveRecorder::NowNs();
    for (int n = 1; !stop.load(); ++n) {
      const bool early = card.earlyEvery > 0 && n % card.earlyEvery == 0;
      SleepUntilNs(early ? next - kEarlyNs : next);
      const int64_t pulled = ReceiveRecorder::NowNs();
      talk_base::NotePlayoutBlock(480, 48000);
      {
        std::lock_guard<std::mutex> lock(blocksMutex);
        blocks.push_back({pulled, early});
      }
      next += kPeriodNs;
    }
  });
  // The clock is trusted after two seconds of blocks that its drains would
  // have come before (longer when a busy machine makes this thread miss some).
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
    ASSERT_EQ(batched.a->Send(datagram, sizeof datagram), static_cast<int>(sizeof datagram));
    ASSERT_EQ(plain.a->Send(datagram, sizeof datagram), static_cast<int>(sizeof datagram));
  }
  for (auto* seen : {&batched.seenB, &plain.seenB}) {
    ASSERT_TRUE(seen->WaitFor([&] { return seen->packets.size() == static_cast<size_t>(kDatagrams); }, 5s))
        << seen->packets.size() << " of " << kDatagrams;
  }
  const long wakeUps = VoluntarySleepsOf(receiverTid) - sleepsBefore;
  stop = true;
  cardThread.join();

  std::vector<Block> blockTimes;
  {
    std::lock_guard<std::mutex> lock(blocksMutex);
    blockTimes = blocks;
  }
  // Of the datagrams that came well before a block (3 ms: the receiving
  // thread has to wake either way), those that missed it, and the early
  // blocks that one or more of them missed.
  struct Misses {
    int eligible = 0, late = 0;
    std::set<int64_t> earlyBlocksMissed;
  };
  auto misses = [&](ReceiveRecorder& seen) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    Misses m;
    for (const auto& [sent, received] : seen.packets) {
      auto block = std::lower_bound(blockTimes.begin(), blockTimes.end(), sent + 1);
      if (block == blockTimes.end() || block->pulled - sent < 3000000) continue;
      ++m.eligible;
      if (received <= block->pulled) continue;
      ++m.late;
      if (block->early) m.earlyBlocksMissed.insert(block->pulled);
    }
    return m;
  };
  const Misses withBatching = misses(batched.seenB), without = misses(plain.seenB);
  ASSERT_GT(withBatching.eligible, kDatagrams / 2);
  // A busy machine makes both receivers late now and then. The batched one
  // wakes for an early block once, at its drain, with less time to spare
  // than the other has after the datagrams counted here; so one drain that
  // the machine made late, and the early block it was for, are allowed. A
  // drain that runs too late for early blocks misses every one of them (five
  // in a run).
  EXPECT_LE(withBatching.earlyBlocksMissed.size(), without.earlyBlocksMissed.size() + 1)
      << withBatching.earlyBlocksMissed.size() << " early blocks missed datagrams batched, "
      << without.earlyBlocksMissed.size() << " read as they came";
  // A drain after its block would deliver almost none in time.
  EXPECT_LE(withBatching.late, without.late + withBatching.eligible / 50)
      << "of " << withBatching.eligible << " datagrams, " << withBatching.late << " missed their block batched, "
      << without.late << " read as they came";
  if (card.wakeUpsPerHundred > 0) {
    EXPECT_LT(wakeUps, kDatagrams * card.wakeUpsPerHundred / 100)
        << wakeUps << " wake-ups for " << kDatagrams << " datagrams";
  }
  EXPECT_GT(talk_base::BatchedPollTotals().drains, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cards, BatchedReceiveTest,
                         ::testing::Values(CardCase{"Steady", 0, 80}, CardCase{"EverySixtiethEarly", 60, 0}),
                         [](const ::testing::TestParamInfo<CardCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cricket
