#pragma once
// The kit's process thread: one thread that calls each registered module's
// Process when the module's TimeUntilNextProcess says it is due.
//
// Threads: Start, Stop, RegisterModule and DeRegisterModule run on control
// threads (the voice engine's worker thread); Process runs on the thread this
// object owns. DeRegisterModule returns only when the module is not inside
// Process any more, so the caller may free the module after it.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/module.h"

namespace webrtc {

class ProcessThread {
 public:
  ProcessThread() = default;
  ~ProcessThread();
  ProcessThread(const ProcessThread&) = delete;
  ProcessThread& operator=(const ProcessThread&) = delete;

  // 0, or -1 when the thread runs already.
  int32_t Start();
  // Joins the thread; 0 also when it did not run.
  int32_t Stop();
  bool Running() const { return thread_.joinable(); }

  // -1 when the module is registered already (or null).
  int32_t RegisterModule(Module* module);
  // -1 when the module is not registered.
  int32_t DeRegisterModule(Module* module);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Module*> modules_;
  bool stop_ = false;
  // The module inside Process (under mutex_), so a removal can wait for it.
  Module* running_ = nullptr;
  std::condition_variable idle_;
  std::thread thread_;
};

}  // namespace webrtc
