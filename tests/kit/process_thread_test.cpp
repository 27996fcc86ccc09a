// The process thread: modules are processed when due, and a module that is
// deregistered is not inside Process any more when the call returns.
#include "kit/process_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/test_support.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

class CountingModule : public Module {
 public:
  explicit CountingModule(int32_t everyMs) : everyMs_(everyMs) {}
  int32_t TimeUntilNextProcess() override {
    if (calls_.load() == 0) return 0;
    const auto since = std::chrono::steady_clock::now() - last_;
    return everyMs_ - static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
  int32_t Process() override {
    inside_.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(slowMs_.load()));
    last_ = std::chrono::steady_clock::now();
    calls_.fetch_add(1);
    inside_.store(false);
    return 0;
  }
  std::atomic<int> calls_{0};
  std::atomic<bool> inside_{false};
  std::atomic<int> slowMs_{0};

 private:
  const int32_t everyMs_;
  std::chrono::steady_clock::time_point last_{};
};

TEST(ProcessThreadTest, ProcessesDueModulesAndDeregistersSafely) {
  ProcessThread thread;
  CountingModule fast(5), slow(10000);
  EXPECT_EQ(thread.RegisterModule(&fast), 0);
  EXPECT_EQ(thread.RegisterModule(&fast), -1);
  EXPECT_EQ(thread.RegisterModule(nullptr), -1);
  ASSERT_EQ(thread.Start(), 0);
  EXPECT_EQ(thread.Start(), -1);
  EXPECT_EQ(thread.RegisterModule(&slow), 0);
  ASSERT_TRUE(bm::test::WaitFor([&] { return fast.calls_.load() >= 5; }, 5s));
  // Due at once when registered, then not for ten seconds.
  EXPECT_EQ(slow.calls_.load(), 1);

  // A deregistration waits for a Process in progress.
  fast.slowMs_ = 30;
  ASSERT_TRUE(bm::test::WaitFor([&] { return fast.inside_.load(); }, 5s));
  EXPECT_EQ(thread.DeRegisterModule(&fast), 0);
  EXPECT_FALSE(fast.inside_.load());
  const int calls = fast.calls_.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fast.calls_.load(), calls);
  EXPECT_EQ(thread.DeRegisterModule(&fast), -1);
  EXPECT_EQ(thread.Stop(), 0);
  EXPECT_FALSE(thread.Running());
  EXPECT_EQ(thread.Stop(), 0);
}

}  // namespace
}  // namespace webrtc
