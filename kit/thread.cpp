#include "kit/thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "kit/fake_clock.h"

namespace talk_base {
namespace {

thread_local Thread* t_current = nullptr;

std::atomic<bool> g_fakeClockActive{false};
std::atomic<int64_t> g_fakeNow{0};

struct QueueSource {
  GSource base;
  Thread* thread;
};

bool LaterDue(const auto& a, const auto& b) {
  // std heap is a max-heap: "less" means "runs later".
  if (a.due != b.due) return a.due > b.due;
  return a.sequence > b.sequence;
}

}  // namespace

// Every live thread, so that a destroyed handler can be cleared everywhere and
// a fake clock can wake them all.
class ThreadManager {
 public:
  static ThreadManager& Instance() {
    static ThreadManager* manager = new ThreadManager();
    return *manager;
  }
  void Add(Thread* t) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.insert(t);
  }
  void Remove(Thread* t) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.erase(t);
  }
  void ClearHandler(MessageHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Thread* t : threads_) t->Clear(handler);
  }
  void WakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Thread* t : threads_) t->Wake();
  }

 private:
  std::mutex mutex_;
  std::set<Thread*> threads_;
};

MessageHandler::~MessageHandler() { ThreadManager::Instance().ClearHandler(this); }

int64_t TimeMillis() {
  if (g_fakeClockActive.load(std::memory_order_acquire)) return g_fakeNow.load();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

ScopedFakeClock::ScopedFakeClock() {
  g_fakeNow.store(0);
  g_fakeClockActive.store(true, std::memory_order_release);
}

ScopedFakeClock::~ScopedFakeClock() {
  g_fakeClockActive.store(false, std::memory_order_release);
  Thread::WakeAll();
}

void ScopedFakeClock::AdvanceTime(int64_t ms) {
  g_fakeNow.fetch_add(ms);
  Thread::WakeAll();
}

int64_t ScopedFakeClock::Now() const { return g_fakeNow.load(); }

struct Thread::SendRecord {
  Message msg;
  bool done = false;
  // The waiter's lock and condition; done is written under that lock.
  std::mutex* waiterMutex = nullptr;
  std::condition_variable* waiterCv = nullptr;
};

Thread::Thread() : Thread(nullptr, false) {}

Thread::Thread(GMainContext* context, bool wrapCurrent) {
  if (wrapCurrent) {
    context_ = g_main_context_ref(context ? context : g_main_context_default());
    wrapped_ = true;
    ownerId_ = std::this_thread::get_id();
    running_ = true;
    t_current = this;
  } else {
    context_ = g_main_context_new();
  }
  // Made here, once: Quit reads it from any thread.
  loop_ = g_main_loop_new(context_, FALSE);
  AttachSource();
  ThreadManager::Instance().Add(this);
}

Thread::~Thread() {
  Stop();
  ThreadManager::Instance().Remove(this);
  if (source_) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  if (t_current == this) t_current = nullptr;
}

Thread* Thread::Current() { return t_current; }

void Thread::WakeAll() { ThreadManager::Instance().WakeAll(); }

bool Thread::SetName(const std::string& name) {
  if (running_ && !wrapped_) return false;
  name_ = name;
  return true;
}

bool Thread::IsCurrent() const { return t_current == this; }

void Thread::AttachSource() {
  static GSourceFuncs funcs = {&Thread::Prepare, &Thread::Check, &Thread::Dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(source_)->thread = this;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_attach(source_, context_);
}

int64_t Thread::NextDueMs() {
  // Called with mutex_ held. 0: ready now; -1: nothing waiting.
  if (!queue_.empty() || !sends_.empty()) return 0;
  if (delayed_.empty()) return -1;
  int64_t wait = delayed_.front().due - TimeMillis();
  if (wait <= 0) return 0;
  // With a fake clock the delay passes only when the test advances it.
  if (g_fakeClockActive.load()) return -1;
  return wait;
}

gboolean Thread::Prepare(GSource* source, gint* timeout) {
  Thread* self = reinterpret_cast<QueueSource*>(source)->thread;
  // A Quit that came before the loop was running is honoured here.
  if (self->quitting_.load()) g_main_loop_quit(self->loop_);
  std::lock_guard<std::mutex> lock(self->mutex_);
  int64_t due = self->NextDueMs();
  *timeout = due < 0 ? -1 : static_cast<gint>(std::min<int64_t>(due, G_MAXINT));
  return due == 0;
}

gboolean Thread::Check(GSource* source) {
  Thread* self = reinterpret_cast<QueueSource*>(source)->thread;
  std::lock_guard<std::mutex> lock(self->mutex_);
  return self->NextDueMs() == 0;
}

gboolean Thread::Dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<QueueSource*>(source)->thread->DispatchPending();
  return G_SOURCE_CONTINUE;
}

void Thread::Wake() {
  sendDone_.notify_all();
  g_main_context_wakeup(context_);
}

bool Thread::ServeSends() {
  // Runs one Send addressed to this thread, if any.
  SendRecord* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sends_.empty()) return false;
    record = sends_.front();
    sends_.pop_front();
  }
  record->msg.phandler->OnMessage(&record->msg);
  record->msg.pdata.reset();
  {
    // Notify under the waiter's lock: once it sees done it returns and its
    // condition variable (on its stack) is gone.
    std::lock_guard<std::mutex> lock(*record->waiterMutex);
    record->done = true;
    record->waiterCv->notify_all();
  }
  return true;
}

void Thread::DispatchPending() {
  // Serve what is ready now, then return to the loop so that other sources
  // of this context (sockets, GTK) get their turn.
  size_t budget;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    budget = queue_.size() + sends_.size() + delayed_.size() + 1;
  }
  while (budget-- > 0 && !quitting_.load()) {
    if (ServeSends()) continue;
    Message msg;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      int64_t now = TimeMillis();
      while (!delayed_.empty() && delayed_.front().due <= now) {
        std::pop_heap(delayed_.begin(), delayed_.end(), [](const auto& a, const auto& b) { return LaterDue(a, b); });
        queue_.push_back(std::move(delayed_.back().msg));
        delayed_.pop_back();
      }
      if (queue_.empty()) return;
      msg = std::move(queue_.front());
      queue_.pop_front();
    }
    msg.phandler->OnMessage(&msg);
  }
}

void Thread::Post(MessageHandler* phandler, uint32_t id, MessageData* pdata) {
  Message msg{phandler, id, std::unique_ptr<MessageData>(pdata)};
  if (quitting_.load()) return;  // a stopped thread takes no new work
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(msg));
  }
  Wake();
}

void Thread::PostDelayed(int cmsDelay, MessageHandler* phandler, uint32_t id, MessageData* pdata) {
  Message msg{phandler, id, std::unique_ptr<MessageData>(pdata)};
  if (quitting_.load()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delayed_.push_back({TimeMillis() + std::max(0, cmsDelay), delayedSequence_++, std::move(msg)});
    std::push_heap(delayed_.begin(), delayed_.end(), [](const auto& a, const auto& b) { return LaterDue(a, b); });
  }
  Wake();
}

void Thread::Send(MessageHandler* phandler, uint32_t id, MessageData* pdata) {
  Message msg{phandler, id, std::unique_ptr<MessageData>(pdata)};
  if (IsCurrent()) {
    phandler->OnMessage(&msg);
    return;
  }

  Thread* caller = Current();
  std::mutex localMutex;
  std::condition_variable localCv;
  SendRecord record;
  record.msg = std::move(msg);
  record.waiterMutex = caller ? &caller->mutex_ : &localMutex;
  record.waiterCv = caller ? &caller->sendDone_ : &localCv;
  {
    // Checked under the lock that Stop takes to collect the waiting sends:
    // a send queued here is either served or released by Stop, and one that
    // comes after Stop's collection sees the thread stopping and is dropped.
    std::lock_guard<std::mutex> lock(mutex_);
    if (quitting_.load() || !running_.load()) return;
    sends_.push_back(&record);
  }
  Wake();

  std::unique_lock<std::mutex> lock(*record.waiterMutex);
  while (!record.done) {
    if (caller && !caller->sends_.empty()) {
      // Another thread waits on us: serve it, or the two would deadlock.
      lock.unlock();
      caller->ServeSends();
      lock.lock();
      continue;
    }
    record.waiterCv->wait(lock);
  }
}

void Thread::Clear(MessageHandler* phandler, uint32_t id, MessageList* removed) {
  MessageList dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto matches = [&](const Message& m) {
      return m.phandler == phandler && (id == MQID_ANY || m.message_id == id);
    };
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (matches(*it)) {
        dropped.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<DelayedMessage> kept;
    std::vector<DelayedMessage> removedDelayed;
    for (auto& d : delayed_) (matches(d.msg) ? removedDelayed : kept).push_back(std::move(d));
    std::sort(removedDelayed.begin(), removedDelayed.end(),
              [](const auto& a, const auto& b) { return LaterDue(b, a); });
    for (auto& d : removedDelayed) dropped.push_back(std::move(d.msg));
    delayed_ = std::move(kept);
    std::make_heap(delayed_.begin(), delayed_.end(), [](const auto& a, const auto& b) { return LaterDue(a, b); });
  }
  if (removed) removed->splice(removed->end(), dropped);
  // Otherwise the dropped messages free their data here, outside the lock.
}

size_t Thread::PendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size() + delayed_.size() + sends_.size();
}

void Thread::ThreadMain() {
  t_current = this;
  g_main_context_push_thread_default(context_);
  if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  if (!quitting_.load()) g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
  t_current = nullptr;
}

bool Thread::Start() {
  if (wrapped_ || running_.load()) return false;
  quitting_ = false;
  running_ = true;
  try {
    thread_ = std::thread(&Thread::ThreadMain, this);
  } catch (const std::system_error&) {
    running_ = false;
    return false;
  }
  ownerId_ = thread_.get_id();
  return true;
}

void Thread::Quit() {
  quitting_ = true;
  g_main_loop_quit(loop_);
  Wake();
}

void Thread::Restart() { quitting_ = false; }

void Thread::Stop() {
  Quit();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // a thread cannot wait for itself
    } else {
      thread_.join();
    }
  }
  if (!wrapped_) running_ = false;
  std::deque<Message> queue;
  std::vector<DelayedMessage> delayed;
  std::deque<SendRecord*> sends;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue.swap(queue_);
    delayed.swap(delayed_);
    sends.swap(sends_);
  }
  // Senders still waiting are released; their message did not run. Notify
  // under the waiter's lock, as ServeSends does: once the waiter sees done it
  // returns and its condition variable may be gone.
  for (SendRecord* record : sends) {
    record->msg.pdata.reset();
    std::lock_guard<std::mutex> lock(*record->waiterMutex);
    record->done = true;
    record->waiterCv->notify_all();
  }
}

void Thread::Run() { ProcessMessages(kForever); }

bool Thread::ProcessMessages(int cms) {
  Thread* previous = t_current;
  t_current = this;
  bool pushed = g_main_context_acquire(context_);
  if (cms == kForever) {
    if (!quitting_.load()) g_main_loop_run(loop_);
  } else {
    bool elapsed = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max(0, cms)));
    g_source_set_callback(
        timer, [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &elapsed, nullptr);
    g_source_attach(timer, context_);
    while (!elapsed && !quitting_.load()) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  if (pushed) g_main_context_release(context_);
  t_current = previous ? previous : this;
  return !quitting_.load();
}

AutoThread::AutoThread(GMainContext* context) : Thread(context, true) {}

AutoThread::~AutoThread() { Stop(); }

}  // namespace talk_base
