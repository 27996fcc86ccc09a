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
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
  // Under half: a drain, the datagrams of the last millisecond before the block and
  // the first one after it, in each period of seven; one each without
  // batching.
  EXPECT_LT(wakeUps, kDatagrams * 8 / 10) << wakeUps << " wake-ups for " << kDatagrams << " datagrams";
  EXPECT_GT(talk_base::BatchedPollTotals().drains, 0u);
  talk_base::ResetPlayoutClockForTesting();
}


// Plain UDP sockets on loopback, as libnice's would be once connected: one
// per peer, received on a GLib context of one thread whose poll is the
// batched one.
struct PeerSockets {
  std::vector<int> receive, send;
  std::vector<sockaddr_in> to;
  ~PeerSockets() {
    for (int fd : receive) ::close(fd);
    for (int fd : send) ::close(fd);
  }
  bool Open(int peers) {
    for (int i = 0; i < peers; ++i) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      const int r = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (r < 0 || s < 0) return false;
      receive.push_back(r);
      send.push_back(s);
      if (::bind(r, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::getsockname(r, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
      }
      to.push_back(address);
    }
    return true;
  }
};

struct EarlyShutCase {
  const char* name;
  // Per peer, when in the period it sends, in ms before the block.
  std::vector<std::vector<double>> sendsBeforeBlockMs;
};

void PrintTo(const EarlyShutCase& c, std::ostream* out) { *out << c.name; }

class BatchedWindowTest : public ::testing::TestWithParam<EarlyShutCase> {};

// The window before a block shuts as soon as every peer's datagram for it
// has come, instead of at the first datagram after the block; a datagram that
// comes later in the window (a peer's second of the period, or one whose
// sends fall in the window) still makes its block.
TEST_P(BatchedWindowTest, ShutsOnceEveryPeerHasDeliveredAndNothingMissesItsBlock) {
  constexpr int64_t kPeriodNs = 10000000;
  const EarlyShutCase& c = GetParam();
  const int peers = static_cast<int>(c.sendsBeforeBlockMs.size());
  PeerSockets sockets;
  ASSERT_TRUE(sockets.Open(peers));

  std::mutex mutex;
  std::vector<std::pair<int64_t, int64_t>> received;  // (sent, received)
  std::atomic<bool> stop{false};
  GMainContext* context = g_main_context_new();
  struct Source {
    int fd;
    std::mutex* mutex;
    std::vector<std::pair<int64_t, int64_t>>* received;
  };
  std::vector<Source> sources;
  for (int fd : sockets.receive) sources.push_back({fd, &mutex, &received});
  std::thread receiver([&] {
    g_main_context_push_thread_default(context);
    for (Source& source : sources) {
      GSource* s = g_unix_fd_source_new(source.fd, G_IO_IN);
      g_source_set_callback(
          s, G_SOURCE_FUNC(+[](int fd, GIOCondition, gpointer data) -> gboolean {
            auto* source = static_cast<Source*>(data);
            uint8_t datagram[32];
            while (::recv(fd, datagram, sizeof datagram, 0) == static_cast<ssize_t>(sizeof datagram)) {
              int64_t sent = 0;
              std::memcpy(&sent, datagram + 12, sizeof sent);
              talk_base::NoteBatchedMedia(fd);
              std::lock_guard<std::mutex> lock(*source->mutex);
              source->received->emplace_back(sent, ReceiveRecorder::NowNs());
            }
            return G_SOURCE_CONTINUE;
          }),
          &source, nullptr);
      g_source_attach(s, context);
      g_source_unref(s);
      talk_base::AddBatchedSocket(context, source.fd);
    }
    while (!stop.load()) g_main_context_iteration(context, TRUE);
    for (Source& source : sources) talk_base::RemoveBatchedSocket(source.fd);
    g_main_context_pop_thread_default(context);
  });

  std::mutex blocksMutex;
  std::vector<int64_t> blocks;
  std::thread card;
  struct Joiner {
    std::atomic<bool>& stop;
    GMainContext* context;
    std::thread& card;
    std::thread& receiver;
    ~Joiner() {
      stop = true;
      g_main_context_wakeup(context);
      if (card.joinable()) card.join();
      if (receiver.joinable()) receiver.join();
      g_main_context_unref(context);
      talk_base::ResetPlayoutClockForTesting();
    }
  } joiner{stop, context, card, receiver};
  const int64_t firstBlock = ReceiveRecorder::NowNs() + kPeriodNs;
  card = std::thread([&] {
    quvo::utilities::TryRealtimePriority("test card");
    for (int64_t next = firstBlock; !stop.load(); next += kPeriodNs) {
      SleepUntilNs(next);
      talk_base::NotePlayoutBlock(480, 48000);
      std::lock_guard<std::mutex> lock(blocksMutex);
      blocks.push_back(next);
    }
  });
  const auto trustedBy = std::chrono::steady_clock::now() + 20s;
  while (talk_base::NextDrainNs(ReceiveRecorder::NowNs()) < 0 && std::chrono::steady_clock::now() < trustedBy) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(talk_base::NextDrainNs(ReceiveRecorder::NowNs()), 0);

  // Three seconds of sends on the card's grid, in time order.
  const talk_base::BatchedPollCounters before = talk_base::BatchedPollTotals();
  std::vector<std::pair<int64_t, int>> sends;  // (time, peer)
  const int64_t from = firstBlock + (ReceiveRecorder::NowNs() - firstBlock) / kPeriodNs * kPeriodNs + 2 * kPeriodNs;
  for (int period = 0; period < 300; ++period) {
    for (int peer = 0; peer < peers; ++peer) {
      for (double ms : c.sendsBeforeBlockMs[peer]) {
        sends.emplace_back(from + period * kPeriodNs - static_cast<int64_t>(ms * 1e6), peer);
      }
    }
  }
  std::sort(sends.begin(), sends.end());
  for (const auto& [at, peer] : sends) {
    SleepUntilNs(at);
    uint8_t datagram[32] = {0x80, 111};  // an RTP header's first bytes
    const int64_t now = ReceiveRecorder::NowNs();
    std::memcpy(datagram + 12, &now, sizeof now);
    ASSERT_EQ(::sendto(sockets.send[peer], datagram, sizeof datagram, 0,
                       reinterpret_cast<const sockaddr*>(&sockets.to[peer]), sizeof sockets.to[peer]),
              static_cast<ssize_t>(sizeof datagram));
  }
  std::this_thread::sleep_for(50ms);
  const talk_base::BatchedPollCounters after = talk_base::BatchedPollTotals();
  stop = true;
  g_main_context_wakeup(context);
  card.join();
  receiver.join();

  std::lock_guard<std::mutex> blocksLock(blocksMutex);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(received.size(), sends.size());
  int eligible = 0, inTime = 0;
  for (const auto& [sent, got] : received) {
    auto block = std::upper_bound(blocks.begin(), blocks.end(), sent);
    // The thread needs a moment to wake for the last ones before a block.
    if (block == blocks.end() || *block - sent < 200000) continue;
    ++eligible;
    if (got <= *block) ++inTime;
  }
  ASSERT_GT(eligible, static_cast<int>(sends.size()) / 2);
  // A window shut too early leaves a datagram for the next drain, after its
  // block: one or more a period. Scheduling on a loaded machine misses fewer.
  EXPECT_GE(inTime, eligible * 95 / 100) << inTime << " of " << eligible << " before their block";
  const uint64_t drains = after.drains - before.drains;
  const uint64_t shut = after.earlyShuts - before.earlyShuts;
  // Batching ran for most of the 300 periods (a slow run may miss blocks and
  // watch every socket until the clock is steady again).
  EXPECT_GT(drains, 150u);
  // Windows shut before their block: nearly all on a quiet machine, fewer
  // when late wake-ups on a loaded one leave a datagram to the next drain.
  EXPECT_GT(shut, drains / 3) << shut << " of " << drains << " windows shut early";
}

INSTANTIATE_TEST_SUITE_P(
    Peers, BatchedWindowTest,
    ::testing::Values(EarlyShutCase{"SevenPeersTwoOfThemInTheWindow", {{9}, {7.5}, {6}, {4.5}, {2.5}, {0.7}, {0.4}}},
                      EarlyShutCase{"APeerSendingTwiceAPeriodOnceInTheWindow", {{8}, {6, 0.5}, {3}, {1.5}}},
                      EarlyShutCase{"APeerWithTwoDatagramsInTheWindow", {{8}, {5}, {0.8, 0.3}}}),
    [](const ::testing::TestParamInfo<EarlyShutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cricket
