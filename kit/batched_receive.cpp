#include "kit/batched_receive.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/realtime_priority.h"

namespace talk_base {
namespace {

// Blocks in a row whose drain would have come before them, before batching
// is trusted.
constexpr int kSteadyBlocks = 50;
// Blocks of a new clock before batching is trusted at all: two seconds of
// 10 ms blocks, long enough to have seen how early the card's blocks come
// (a driver that catches up on a late period now and then).
constexpr int kLearningBlocks = 200;
// A card silent this long has stopped; its next block starts a new clock.
constexpr int64_t kNewClockNs = 1000000000;
// How fast the memory of an early block fades: by 1/256 a block, about half
// in two seconds of 10 ms blocks (a lead kept wide after one odd block costs
// wake-ups).
constexpr int64_t kEarlyFade = 256;

std::atomic<int64_t> g_gridNs{-1};    // the last block on the card's schedule
std::atomic<int64_t> g_periodNs{0};   // its length
std::atomic<int> g_steadyBlocks{0};
std::atomic<int> g_knownBlocks{0};  // blocks of this clock so far, up to kLearningBlocks
// How much earlier than predicted the card's blocks have come lately, in ns:
// the drain runs that much earlier too. A card whose blocks come more than
// half a period early (a driver buffer that is not a whole number of the
// engine's blocks) keeps every socket watched.
std::atomic<int64_t> g_earlyNs{0};
std::atomic<uint64_t> g_drains{0};
std::atomic<uint64_t> g_watchedPolls{0};
std::atomic<uint64_t> g_lateDrains{0};

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The batched sockets of the thread that iterates the context.
struct BatchState {
  GMainContext* context = nullptr;
  int policy = SCHED_OTHER;  // the thread's scheduling before batching
  sched_param param{};
  std::map<int, int> sockets;               // fd -> times added
  std::vector<std::pair<guint, int>> hidden;  // (position, fd) during one poll
};
thread_local BatchState* t_state = nullptr;

int RemainingMs(int64_t deadlineNs, int64_t nowNs) {
  if (deadlineNs == INT64_MAX) return -1;
  if (deadlineNs <= nowNs) return 0;
  return static_cast<int>(std::min<int64_t>((deadlineNs - nowNs + 999999) / 1000000, INT_MAX));
}

// GLib's poll, with the batched sockets left out until the next drain time.
gint BatchedPoll(GPollFD* fds, guint count, gint timeout) {
  BatchState* state = t_state;
  if (state == nullptr || state->sockets.empty()) return g_poll(fds, count, timeout);
  int64_t now = MonotonicNs();
  const int64_t deadline = timeout < 0 ? INT64_MAX : now + static_cast<int64_t>(timeout) * 1000000;
  for (;;) {
    int64_t blockAt = 0;
    const int64_t drainAt = NextDrainNs(now, &blockAt);
    if (drainAt < 0 || now >= drainAt) {
      // Inside the window before the block (or no playout clock): every
      // datagram is taken at once. The first one after the block has been
      // pulled shuts the window again.
      g_watchedPolls.fetch_add(1, std::memory_order_relaxed);
      return g_poll(fds, count, RemainingMs(deadline, now));
    }
    state->hidden.clear();
    for (guint i = 0; i < count; ++i) {
      if (state->sockets.count(fds[i].fd) != 0) {
        state->hidden.emplace_back(i, fds[i].fd);
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
    const int64_t until = std::min(deadline, drainAt);
    timespec wait{};
    const int64_t waitNs = std::max<int64_t>(0, until - now);
    wait.tv_sec = static_cast<time_t>(waitNs / 1000000000);
    wait.tv_nsec = static_cast<long>(waitNs % 1000000000);
    const int woken = ppoll(reinterpret_cast<pollfd*>(fds), count, until == INT64_MAX ? nullptr : &wait, nullptr);
    for (const auto& [position, fd] : state->hidden) fds[position].fd = fd;
    if (woken < 0) return woken;  // GLib looks at errno (EINTR)
    now = MonotonicNs();
    if (now >= drainAt) {
      g_drains.fetch_add(1, std::memory_order_relaxed);
      // Woken after the block it was meant to come before.
      if (now >= blockAt) g_lateDrains.fetch_add(1, std::memory_order_relaxed);
    }
    if (woken > 0 || now >= drainAt) {
      // Awake anyway: take what the sockets hold too, without waiting.
      return g_poll(fds, count, 0);
    }
    if (now >= deadline) return 0;
  }
}

}  // namespace

static_assert(sizeof(GPollFD) == sizeof(pollfd), "GLib's poll records are the system's");

void NotePlayoutBlock(int frames, int rate) {
  if (frames <= 0 || rate <= 0) return;
  const int64_t period = static_cast<int64_t>(frames) * 1000000000 / rate;
  const int64_t now = MonotonicNs();
  const int64_t grid = g_gridNs.load(std::memory_order_relaxed);
  // The same card still running, or a new clock to learn from the start.
  const bool sameClock =
      grid >= 0 && g_periodNs.load(std::memory_order_relaxed) == period && now - grid < kNewClockNs;
  int64_t early = sameClock ? g_earlyNs.load(std::memory_order_relaxed) : 0;
  early -= early / kEarlyFade;
  const int known = sameClock ? std::min(kLearningBlocks, g_knownBlocks.load(std::memory_order_relaxed) + 1) : 0;
  int64_t next = now;
  int steady = 0;
  if (sameClock && now >= grid + period / 2 && now <= grid + 3 * period / 2) {
    const int64_t predicted = grid + period;
    // A block that the drain, run as much earlier as blocks have lately
    // come early, still came before keeps the trust; an earlier one ends it
    // until the drains have been in time again for a while, now with this
    // block's lead.
    if (now >= predicted - early - kPlayoutLeadNs / 2) {
      steady = std::min(kSteadyBlocks, g_steadyBlocks.load(std::memory_order_relaxed) + 1);
    }
    early = std::max(early, predicted - now);
    // A late block does not move the schedule much (the next one comes on
    // time); an early one shows where the schedule really is.
    next = now <= predicted ? now : predicted + (now - predicted) / 8;
  }
  g_steadyBlocks.store(steady, std::memory_order_relaxed);
  g_knownBlocks.store(known, std::memory_order_relaxed);
  g_earlyNs.store(early, std::memory_order_relaxed);
  g_periodNs.store(period, std::memory_order_relaxed);
  g_gridNs.store(next, std::memory_order_release);
}

int64_t NextDrainNs(int64_t nowNs, int64_t* blockNs) {
  const int64_t grid = g_gridNs.load(std::memory_order_acquire);
  const int64_t period = g_periodNs.load(std::memory_order_relaxed);
  const int64_t early = g_earlyNs.load(std::memory_order_relaxed);
  if (grid < 0 || period < kMinBatchPeriodNs || g_steadyBlocks.load(std::memory_order_relaxed) < kSteadyBlocks ||
      g_knownBlocks.load(std::memory_order_relaxed) < kLearningBlocks || early > period / 2) {
    return -1;
  }
  // A card that stopped (no block for three periods) leaves batching off.
  if (nowNs - grid > 3 * period) return -1;
  if (blockNs) *blockNs = grid + period - early;
  return grid + period - early - kPlayoutLeadNs;
}

void AddBatchedSocket(GMainContext* context, int fd) {
  if (context == nullptr || fd < 0) return;
  if (t_state == nullptr) {
    t_state = new BatchState();
    t_state->context = g_main_context_ref(context);
    t_state->hidden.reserve(16);
    // A drain has the lead before the block and no more: it has to wake on
    // time on a busy machine too, as the audio threads do (below them).
    pthread_getschedparam(pthread_self(), &t_state->policy, &t_state->param);
    quvo::utilities::TryRealtimePriority("worker", quvo::utilities::kAudioThreadPriority - 1);
    g_main_context_set_poll_func(context, &BatchedPoll);
  }
  ++t_state->sockets[fd];
}

void RemoveBatchedSocket(int fd) {
  BatchState* state = t_state;
  if (state == nullptr) return;
  auto it = state->sockets.find(fd);
  if (it == state->sockets.end()) return;
  if (--it->second == 0) state->sockets.erase(it);
  if (state->sockets.empty()) {
    const BatchedPollCounters c = BatchedPollTotals();
    quvo::logging::Log(quvo::logging::Info,
                       "BatchedReceive - No socket batched any more; drains so far " + std::to_string(c.drains) +
                           ", after their block " + std::to_string(c.lateDrains) + ", polls with the sockets " +
                           std::to_string(c.watchedPolls),
                       FILLOG);
    g_main_context_set_poll_func(state->context, nullptr);  // GLib's own again
    pthread_setschedparam(pthread_self(), state->policy, &state->param);
    g_main_context_unref(state->context);
    delete state;
    t_state = nullptr;
  }
}

BatchedPollCounters BatchedPollTotals() {
  BatchedPollCounters c;
  c.drains = g_drains.load(std::memory_order_relaxed);
  c.watchedPolls = g_watchedPolls.load(std::memory_order_relaxed);
  c.lateDrains = g_lateDrains.load(std::memory_order_relaxed);
  return c;
}

void ResetPlayoutClockForTesting() {
  g_gridNs.store(-1);
  g_periodNs.store(0);
  g_steadyBlocks.store(0);
  g_knownBlocks.store(0);
  g_earlyNs.store(0);
}

}  // namespace talk_base
