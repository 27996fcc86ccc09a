#pragma once
// Kit threads. Each thread has its own GLib main context; its message queue is
// served by one GSource in that context, so GTK (main thread), libnice and
// socket watches share the thread's loop.
//
// Post, PostDelayed, Clear and Quit may be called from any thread. Send runs
// the handler on the target thread and waits; while it waits, the calling
// thread keeps serving Sends addressed to it, so nested sends do not deadlock.
#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/message.h"

namespace talk_base {

constexpr int kForever = -1;

// Milliseconds on a monotonic clock; a test may replace the clock (see
// ScopedFakeClock in kit/fake_clock.h).
int64_t TimeMillis();

class Thread {
 public:
  // A new thread; nothing runs until Start().
  Thread();
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The kit thread of the calling system thread, or null.
  static Thread* Current();

  // Name used for the system thread (the kernel keeps 15 characters).
  bool SetName(const std::string& name);
  const std::string& name() const { return name_; }

  // Starts a system thread that runs this thread's message loop.
  bool Start();
  // Quit and wait for the system thread to end. Pending messages are freed.
  void Stop();
  // Ends the message loop after the current message. Any thread.
  void Quit();
  bool IsQuitting() const { return quitting_.load(); }
  // Lets a stopped (or wrapped) thread run its loop again.
  void Restart();

  bool IsCurrent() const;

  // Takes ownership of pdata.
  void Post(MessageHandler* phandler, uint32_t id = 0, MessageData* pdata = nullptr);
  void PostDelayed(int cmsDelay, MessageHandler* phandler, uint32_t id = 0, MessageData* pdata = nullptr);
  // Runs phandler->OnMessage on this thread and returns after it ran. On the
  // calling thread itself it runs at once. A stopped thread drops the message.
  void Send(MessageHandler* phandler, uint32_t id = 0, MessageData* pdata = nullptr);
  // Removes the pending messages of phandler (with that id, or any id); the
  // removed messages are moved to *removed when given, else freed.
  void Clear(MessageHandler* phandler, uint32_t id = MQID_ANY, MessageList* removed = nullptr);

  // Runs the loop on the calling thread (which must be this thread) until Quit.
  void Run();
  // Runs the loop on the calling thread for about cms milliseconds (kForever:
  // until Quit). Returns false when the thread was told to quit.
  bool ProcessMessages(int cms);

  // This thread's GLib context.
  GMainContext* context() const { return context_; }

  // Number of messages waiting (posted and delayed); for tests.
  size_t PendingCount();

  // Wakes every thread so that delayed messages are rechecked (fake clock).
  static void WakeAll();

 protected:
  // Wraps the calling system thread with the given context (the main thread
  // wraps GLib's default context).
  explicit Thread(GMainContext* context, bool wrapCurrent);

 private:
  struct DelayedMessage {
    int64_t due;
    uint64_t sequence;  // keeps posts with the same due time in order
    Message msg;
  };
  struct SendRecord;

  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer);
  static gboolean Prepare(GSource* source, gint* timeout);
  static gboolean Check(GSource* source);

  void AttachSource();
  void Wake();
  // Runs every due message; returns after the queue is empty or Quit.
  void DispatchPending();
  bool ServeSends();
  void ThreadMain();
  int64_t NextDueMs();
  void Register();
  void Unregister();

  std::string name_;
  GMainContext* context_;
  GMainLoop* loop_ = nullptr;
  GSource* source_ = nullptr;
  std::thread thread_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> running_{false};
  std::thread::id ownerId_;
  bool wrapped_ = false;

  std::mutex mutex_;
  std::condition_variable sendDone_;  // wakes a sender waiting on this thread
  std::deque<Message> queue_;
  std::vector<DelayedMessage> delayed_;  // heap ordered by (due, sequence)
  std::deque<SendRecord*> sends_;
  uint64_t delayedSequence_ = 0;

  friend class ThreadManager;
};

// Wraps the calling system thread (the main thread) as a kit thread whose loop
// is the given GLib context (the default context when null), and makes it the
// current thread. Unwraps on destruction.
class AutoThread : public Thread {
 public:
  explicit AutoThread(GMainContext* context = nullptr);
  ~AutoThread() override;
};

}  // namespace talk_base
