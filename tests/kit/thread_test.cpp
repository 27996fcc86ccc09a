/*
 * Tests the Thread message loop through small handlers that record what ran and where. The tests
 * cover several areas: order across concurrent senders, nested and same-thread Send, Clear and
 * Stop freeing message data, delayed posts timed by a fake clock, sends to threads that are not
 * running, and an AutoThread run on the test thread. Recorder holds ids and threads behind a mutex
 * because OnMessage runs on the worker while the test reads them. CountedData raises a shared
 * counter when deleted, so each test can see how many payloads were freed without running.
 */
#include "kit/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "kit/fake_clock.h"
#include "tests/support/test_support.h"

namespace talk_base {
namespace {

// Records the ids it receives and the thread they ran on.
class Recorder : public MessageHandler {
 public:
  // Runs on the worker thread while ids() and threads() are read from the test thread, so every
  // access takes the same lock.
  void OnMessage(Message* msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(msg->message_id);
    threads_.push_back(Thread::Current());
  }
  // Returns a copy, so the caller iterates without holding the lock while the worker keeps
  // appending.
  std::vector<uint32_t> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  std::vector<Thread*> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> ids_;
  std::vector<Thread*> threads_;
};

// Counts destructions so that tests can see who freed message data.
struct CountedData : MessageData {
  explicit CountedData(std::atomic<int>* freed) : freed_(freed) {}
  // Counts a deletion whichever path frees the data: Clear, Stop, or a Send that is refused.
  ~CountedData() override { freed_->fetch_add(1); }
  std::atomic<int>* freed_;
};

TEST(ThreadTest, PostsFromSeveralThreadsKeepEachSendersOrder) {
  Thread worker;
  ASSERT_TRUE(worker.Start());
  Recorder recorder;
  constexpr int kSenders = 4, kEach = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Each id encodes sender and position as s * kEach + i; sender 2's fifth post (i = 4) is
      // 4004.
      for (int i = 0; i < kEach; ++i) worker.Post(&recorder, static_cast<uint32_t>(s * kEach + i));
    });
  }
  for (auto& t : senders) t.join();
  // Senders are joined, but the worker may still be draining; this polls until all 8000 have run.
  ASSERT_TRUE(bm::test::WaitFor([&] { return recorder.ids().size() == kSenders * kEach; }));
  std::vector<int> last(kSenders, -1);
  for (uint32_t id : recorder.ids()) {
    // 4004 decodes to sender 2, index 4. Each sender's indices must arrive as 0, 1, 2 and so on
    // with no gap or swap, although the senders may interleave with one another.
    int sender = static_cast<int>(id) / kEach, index = static_cast<int>(id) % kEach;
    EXPECT_EQ(index, last[sender] + 1);
    last[sender] = index;
  }
  for (Thread* t : recorder.threads()) EXPECT_EQ(t, &worker);
}

class Echo : public MessageHandler {
 public:
  // Runs on `target`; when `back` is set, sends back to it while the first
  // sender is still waiting.
  void OnMessage(Message* msg) override {
    ran_on.push_back(Thread::Current());
    // Only message 1 sends back, so the nested message 2 ends the chain instead of recursing.
    if (msg->message_id == 1 && back) back->Send(this, 2);
  }
  Thread* back = nullptr;
  std::vector<Thread*> ran_on;
};

TEST(ThreadTest, SendRunsOnTargetAndNestedSendBackDoesNotDeadlock) {
  Thread a, b;
  a.Start();
  b.Start();
  Echo echo;
  echo.back = &a;
  // a sends to b; b's handler sends back to a while a waits.
  struct Kick : MessageHandler {
    void OnMessage(Message*) override { target->Send(echo, 1); }
    Thread* target;
    Echo* echo;
  } kick;
  kick.target = &b;
  kick.echo = &echo;
  // a runs kick, which blocks sending to b; b's Echo then sends to a. a must serve that message
  // while waiting, or both threads block, so Echo runs first on b and then on a.
  a.Send(&kick);
  ASSERT_EQ(echo.ran_on.size(), 2u);
  EXPECT_EQ(echo.ran_on[0], &b);
  EXPECT_EQ(echo.ran_on[1], &a);
}

TEST(ThreadTest, SendToCurrentThreadRunsAtOnce) {
  Thread worker;
  worker.Start();
  struct Self : MessageHandler {
    void OnMessage(Message* msg) override {
      if (msg->message_id == 1) {
        // A Send to the current thread runs message 2 inline before message 1 records itself,
        // giving the order {2, 1}.
        Thread::Current()->Send(this, 2);
        order.push_back(1);
      } else {
        order.push_back(2);
      }
    }
    std::vector<int> order;
  } self;
  worker.Send(&self, 1);
  EXPECT_EQ(self.order, (std::vector<int>{2, 1}));
}

TEST(ThreadTest, ClearRemovesOnlyThatHandlersMessagesAndFreesTheirData) {
  Thread worker;  // not started: messages wait
  Recorder keep, drop;
  std::atomic<int> freed{0};
  worker.Post(&keep, 1);
  worker.Post(&drop, 2, new CountedData(&freed));
  worker.PostDelayed(50, &drop, 3, new CountedData(&freed));
  worker.Post(&drop, 4);
  MessageList removed;
  // Clear with an id removes only drop's message 4 and hands it back in removed; messages 2 and 3
  // stay queued.
  worker.Clear(&drop, 4, &removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed.front().message_id, 4u);
  // Without an id, Clear removes drop's remaining messages, including the delayed one, and deletes
  // both CountedData, so freed is 2; keep's message remains.
  worker.Clear(&drop);
  EXPECT_EQ(freed.load(), 2);
  worker.Start();
  ASSERT_TRUE(bm::test::WaitFor([&] { return keep.ids().size() == 1; }));
  worker.Stop();
  EXPECT_TRUE(drop.ids().empty());
}

TEST(ThreadTest, DelayedPostsRunWhenTheFakeClockReachesThemInDueOrder) {
  ScopedFakeClock clock;
  Thread worker;
  worker.Start();
  Recorder recorder;
  worker.PostDelayed(300, &recorder, 3);
  worker.PostDelayed(100, &recorder, 1);
  worker.PostDelayed(100, &recorder, 2);  // same due time: posting order
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(recorder.ids().empty());
  // At 99 ms nothing is due; the sleeps give the worker a chance to run anything early.
  clock.AdvanceTime(99);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(recorder.ids().empty());
  // The extra millisecond reaches 100 ms and releases ids 1 and 2; id 3 waits until 300 ms.
  clock.AdvanceTime(1);
  ASSERT_TRUE(bm::test::WaitFor([&] { return recorder.ids().size() == 2; }));
  clock.AdvanceTime(200);
  ASSERT_TRUE(bm::test::WaitFor([&] { return recorder.ids().size() == 3; }));
  EXPECT_EQ(recorder.ids(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(ThreadTest, StopFreesPendingDataAndReleasesWaitingSenders) {
  std::atomic<int> freed{0};
  auto worker = std::make_unique<Thread>();
  worker->Start();
  struct Blocker : MessageHandler {
    void OnMessage(Message*) override {
      entered = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> entered{false}, release{false};
  } blocker;
  Recorder never;
  worker->Post(&blocker);
  ASSERT_TRUE(bm::test::WaitFor([&] { return blocker.entered.load(); }));
  // While blocker occupies the worker, three messages queue: a post, a delayed post, and a Send
  // from another thread, so PendingCount reaches 3.
  worker->Post(&never, 1, new CountedData(&freed));
  worker->PostDelayed(10000, &never, 2, new CountedData(&freed));
  std::thread sender([&] { worker->Send(&never, 3, new CountedData(&freed)); });
  ASSERT_TRUE(bm::test::WaitFor([&] { return worker->PendingCount() == 3; }));
  // Quit comes before the release, so the loop ends after blocker returns. Stop must then delete
  // all three payloads and wake the blocked sender.
  worker->Quit();
  blocker.release = true;
  worker->Stop();
  sender.join();  // returns although its message never ran
  EXPECT_EQ(freed.load(), 3);
  EXPECT_TRUE(never.ids().empty());
}

TEST(ThreadTest, SendToAThreadThatIsNotRunningReturnsAtOnceAndDropsTheMessage) {
  enum class How { kNeverStarted, kStopped, kQuit };
  for (How how : {How::kNeverStarted, How::kStopped, How::kQuit}) {
    SCOPED_TRACE(static_cast<int>(how));
    std::atomic<int> freed{0};
    Recorder recorder;
    Thread worker;
    if (how != How::kNeverStarted) {
      ASSERT_TRUE(worker.Start());
    }
    if (how == How::kStopped) worker.Stop();
    if (how == How::kQuit) worker.Quit();
    // For each of the three states, Send deletes the data at once and leaves nothing queued.
    worker.Send(&recorder, 1, new CountedData(&freed));
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(worker.PendingCount(), 0u);
    worker.Stop();
    EXPECT_TRUE(recorder.ids().empty());
  }
}

// Sends from a plain thread and from a kit thread race the target's Stop:
// every one returns, whether its message ran or was dropped, and none runs
// after Stop returned.
TEST(ThreadTest, SendsRacingStopAllReturn) {
  constexpr int kRounds = 200;
  Thread kitSender;
  ASSERT_TRUE(kitSender.Start());
  // Each round uses a fresh target and races two senders, one a plain thread and one a kit thread,
  // against its Stop.
  for (int round = 0; round < kRounds; ++round) {
    Thread target;
    ASSERT_TRUE(target.Start());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stopped{false}, ranAfterStop{false};
    struct Handler : MessageHandler {
      void OnMessage(Message*) override {
        if (stopped->load()) *ranAfterStop = true;
      }
      std::atomic<bool>* stopped;
      std::atomic<bool>* ranAfterStop;
    } handler;
    handler.stopped = &stopped;
    handler.ranAfterStop = &ranAfterStop;
    std::thread plain([&] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      target.Send(&handler, 1);
    });
    struct FromKit : MessageHandler {
      void OnMessage(Message*) override {
        ++*ready;
        while (!go->load()) std::this_thread::yield();
        target->Send(handler, 2);
      }
      Thread* target;
      MessageHandler* handler;
      std::atomic<int>* ready;
      std::atomic<bool>* go;
    } fromKit;
    fromKit.target = &target;
    fromKit.handler = &handler;
    fromKit.ready = &ready;
    fromKit.go = &go;
    kitSender.Post(&fromKit);
    while (ready.load() < 2) std::this_thread::yield();
    go = true;
    target.Stop();
    // stopped is set only after Stop returned, so a handler that sees it set ran too late.
    stopped = true;
    plain.join();
    Recorder barrier;
    // kitSender handles one message at a time, so this Send returns only after fromKit's
    // OnMessage, and its Send to target, has finished.
    kitSender.Send(&barrier);  // runs after fromKit's Send has returned
    EXPECT_FALSE(ranAfterStop.load()) << "round " << round;
  }
}

TEST(ThreadTest, DestroyedHandlerGetsNoPendingMessage) {
  Thread worker;
  auto handler = std::make_unique<Recorder>();
  worker.Post(handler.get(), 1);
  worker.PostDelayed(5, handler.get(), 2);
  // The handler is destroyed while its messages wait on an unstarted thread; both must go, the
  // delayed one included.
  handler.reset();
  EXPECT_EQ(worker.PendingCount(), 0u);
}

TEST(ThreadTest, AutoThreadServesItsContextAndQuitEndsRun) {
  AutoThread main;
  EXPECT_EQ(Thread::Current(), &main);
  Recorder recorder;
  Thread worker;
  worker.Start();
  struct Poster : MessageHandler {
    void OnMessage(Message*) override {
      target->Post(recorder, 7);
      target->Quit();
    }
    Thread* target;
    Recorder* recorder;
  } poster;
  poster.target = &main;
  poster.recorder = &recorder;
  worker.Post(&poster);
  // Run serves main's queue on the test thread until poster's Quit ends the loop.
  main.Run();
  // Quit after the post: the loop ends after the current message; what is
  // left may or may not have run, but nothing ran elsewhere.
  for (Thread* t : recorder.threads()) EXPECT_EQ(t, &main);
}

}  // namespace
}  // namespace talk_base
