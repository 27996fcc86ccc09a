#include "common/realtime_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

#include "tests/support/log_capture.h"

namespace quvo::utilities {
namespace {

// The scheduling policy of the calling thread.
int Policy() {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

// Each attempt runs on a thread of its own, so the test's thread keeps its
// scheduling.
template <typename F>
void OnNewThread(F f) {
  std::thread(f).join();
}

TEST(RealtimePriorityTest, TheAnswerMatchesTheThreadsPolicy) {
  bm::test::LogCapture log;
  OnNewThread([&] {
    const bool realtime = TryRealtimePriority("answer-test");
    EXPECT_EQ(Policy() == SCHED_FIFO, realtime);
    EXPECT_EQ(log.Count("The answer-test thread runs at normal priority"), realtime ? 0u : 1u);
  });
}

TEST(RealtimePriorityTest, ARefusalLeavesTheThreadAsItWasAndIsLoggedOncePerRole) {
  bm::test::LogCapture log;
  constexpr int kRefused = 1000;  // above every SCHED_FIFO priority
  for (int i = 0; i < 2; ++i) {
    OnNewThread([] {
      const int before = Policy();
      EXPECT_FALSE(TryRealtimePriority("refused-a", kRefused));
      EXPECT_FALSE(TryRealtimePriority("refused-a", kRefused));
      EXPECT_EQ(Policy(), before);
    });
  }
  OnNewThread([] { EXPECT_FALSE(TryRealtimePriority("refused-b", kRefused)); });
  EXPECT_EQ(log.Count("The refused-a thread runs at normal priority: SCHED_FIFO 1000 was refused"), 1u);
  EXPECT_EQ(log.Count("The refused-b thread runs at normal priority"), 1u);
}

}  // namespace
}  // namespace quvo::utilities
