#pragma once
// The voice engine's initialised flag and last error.
//
// Threads: any thread (atomics); SetLastError with a text writes a kit trace
// and so must not be called on the sound card's callback path.
#include <atomic>
#include <cstdint>

#include "kit/trace.h"

namespace webrtc::voe {

class Statistics {
 public:
  explicit Statistics(uint32_t instanceId) : instanceId_(instanceId) {}

  void SetInitialized() { initialized_.store(true); }
  void SetUnInitialized() { initialized_.store(false); }
  bool Initialized() const { return initialized_.load(); }

  // Each returns 0 (the kit's convention: the caller returns -1 itself).
  int32_t SetLastError(int32_t error) const;
  int32_t SetLastError(int32_t error, TraceLevel level) const;
  int32_t SetLastError(int32_t error, TraceLevel level, const char* msg) const;
  int32_t LastError() const { return lastError_.load(); }

 private:
  const uint32_t instanceId_;
  std::atomic<bool> initialized_{false};
  mutable std::atomic<int32_t> lastError_{0};
};

}  // namespace webrtc::voe
