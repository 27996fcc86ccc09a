#pragma once
// Peak meter of a mixer node, updated every eleventh block.
//
// Threads: Compute is called by the one audio thread that moves the node's
// blocks; Level may be read by any thread. The state that Compute keeps is
// touched by that thread alone; the published level is an atomic, so the
// audio thread never waits for a reader.
#include <atomic>
#include <cstdint>

namespace quvo::mixer {

class NodeLevel {
 public:
  // samplesPerChannel x channels interleaved samples.
  void Compute(const int16_t* data, int samplesPerChannel, int channels);
  // 0..9.
  int Level() const { return level_.load(std::memory_order_relaxed); }
  // The largest absolute sample of the last period (before the decay).
  int LevelFullRange() const { return fullRange_.load(std::memory_order_relaxed); }
  void Clear();

 private:
  int absMax_ = 0;
  int count_ = 0;
  std::atomic<int> level_{0};
  std::atomic<int> fullRange_{0};
};

}  // namespace quvo::mixer
