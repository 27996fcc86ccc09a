/*
 * Turns each block's largest absolute sample into a published level and a full-range peak. Readers
 * get both through atomics, and a clear request waits as a flag until the audio thread next runs.
 */
#include "audio_engine/audio_level.h"

#include <algorithm>
#include <cstdlib>

namespace webrtc::voe {

namespace {

// Level by absMax / 1000.
constexpr int8_t kPositions[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                   7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

}  // namespace

void AudioLevel::ComputeLevel(const int16_t* data, int samplesPerChannel, int channels) {
  int m = 0;
  const int n = samplesPerChannel * channels;
  for (int i = 0; i < n; ++i) m = std::max(m, std::abs(static_cast<int>(data[i])));
  // |-32768| does not fit the 16-bit maximum: it counts as full scale.
  m = std::min(m, 32767);
  if (clear_.exchange(false, std::memory_order_acquire)) {
    absMax_ = 0;
    count_ = 0;
  }
  absMax_ = static_cast<int16_t>(std::max<int>(absMax_, m));
  // count_ runs from 0 to 10, so every eleventh block publishes. The position is at most 32767 /
  // 1000 = 32, which is the table's last index. A peak of 300 gives position 1; a peak of 200
  // gives 0.
  if (count_++ == 10) {
    fullRange_.store(absMax_, std::memory_order_relaxed);
    count_ = 0;
    int position = absMax_ / 1000;
    if (position == 0 && absMax_ > 250) position = 1;
    level_.store(kPositions[position], std::memory_order_relaxed);
    // The next period starts from a quarter of this peak; for example, 4000 becomes 1000.
    absMax_ = static_cast<int16_t>(absMax_ >> 2);
  }
}

void AudioLevel::Clear() {
  clear_.store(true, std::memory_order_release);
  level_.store(0, std::memory_order_relaxed);
  fullRange_.store(0, std::memory_order_relaxed);
}

}  // namespace webrtc::voe
