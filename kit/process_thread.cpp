#include "kit/process_thread.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>

namespace webrtc {

namespace {
// The longest the thread sleeps before it asks the modules again, so that a
// module registered meanwhile is not left waiting.
constexpr int32_t kMaxWaitMs = 100;
}  // namespace

ProcessThread::~ProcessThread() { Stop(); }

int32_t ProcessThread::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return -1;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return 0;
}

int32_t ProcessThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return 0;
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  return 0;
}

int32_t ProcessThread::RegisterModule(Module* module) {
  if (module == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(modules_.begin(), modules_.end(), module) != modules_.end()) return -1;
    modules_.push_back(module);
  }
  wake_.notify_all();
  return 0;
}

int32_t ProcessThread::DeRegisterModule(Module* module) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = std::find(modules_.begin(), modules_.end(), module);
  if (it == modules_.end()) return -1;
  modules_.erase(it);
  // Called from the process thread itself (inside Process) there is nothing
  // to wait for.
  if (std::this_thread::get_id() != thread_.get_id()) idle_.wait(lock, [&] { return running_ != module; });
  return 0;
}

void ProcessThread::Run() {
  pthread_setname_np(pthread_self(), "ProcessThread");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    int32_t wait = kMaxWaitMs;
    // Index loop: the list may change while the lock is released.
    for (size_t i = 0; i < modules_.size() && !stop_; ++i) {
      Module* module = modules_[i];
      running_ = module;
      lock.unlock();
      int32_t due = module->TimeUntilNextProcess();
      if (due <= 0) {
        module->Process();
        due = module->TimeUntilNextProcess();
      }
      lock.lock();
      running_ = nullptr;
      idle_.notify_all();
      wait = std::min(wait, std::max<int32_t>(due, 1));
    }
    if (stop_) break;
    wake_.wait_for(lock, std::chrono::milliseconds(wait));
  }
}

}  // namespace webrtc
