#pragma once
// The level meter of a mixer node: the largest absolute sample of the blocks
// since the last update, turned into a level 0..9 every eleventh block, then
// decayed to a quarter.
//
// Threads: ComputeLevel is called by the one audio thread that moves the
// node's blocks; Level, LevelFullRange and Clear by any thread. What
// ComputeLevel keeps between blocks belongs to that thread alone; the
// published values are atomics and Clear only raises a flag that the next
// ComputeLevel honours, so the audio thread never waits for a reader.
#include <atomic>
#include <cstdint>

namespace webrtc::voe {

class AudioLevel {
 public:
  // samplesPerChannel x channels interleaved samples. -32768 counts as 32767.
  void ComputeLevel(const int16_t* data, int samplesPerChannel, int channels);
  // 0..9.
  int8_t Level() const { return level_.load(std::memory_order_relaxed); }
  // The largest absolute sample of the last period (before the decay).
  int16_t LevelFullRange() const { return fullRange_.load(std::memory_order_relaxed); }
  void Clear();

 private:
  int16_t absMax_ = 0;
  int16_t count_ = 0;
  std::atomic<int8_t> level_{0};
  std::atomic<int16_t> fullRange_{0};
  std::atomic<bool> clear_{false};
};

}  // namespace webrtc::voe
