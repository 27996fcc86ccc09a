/*
 * Adds each input's volume-scaled samples into out, passing every running sum through a soft knee,
 * then pushes the mix on; the knee's parameters change under the same lock that Process reads them
 * under.
 */
#include "audio_engine/mixdown.h"

#include <algorithm>
#include <cstring>

namespace quvo::mixer {

Mixdown::Mixdown(std::string name)
    : name_(std::move(name)), scratch_(std::make_unique<int16_t[]>(kMaxFrames * 2)) {
  inputs_.reserve(16);
  SetClipThreshold(0.7f);
}

bool Mixdown::SetClipThreshold(float fraction) {
  // The negated test also rejects NaN.
  if (!(fraction >= 0.05f && fraction <= 1.0f)) return false;
  const int t = static_cast<int>(fraction * 32767.0f);
  // Maps magnitudes t..65534 (two full-scale inputs) linearly onto t..32767; with 0.7, t is 22936,
  // the slope about 0.23 and the offset about 17643, so a sum of 30000 becomes about 24566.
  const float slope = static_cast<float>(32767 - t) / static_cast<float>(65534 - t);
  const float offset = (1.0f - slope) * static_cast<float>(t);
  webrtc::WriteLockScoped lock(inputLock_);
  threshold_ = t;
  slope_ = slope;
  offset_ = offset;
  return true;
}

int16_t Mixdown::Knee(int s) const {
  if (s > threshold_ || s < -threshold_) {
    const float magnitude = static_cast<float>(s < 0 ? -s : s) * slope_ + offset_;
    // Sums past 65534 still clip at full scale.
    const int limited = std::min(static_cast<int>(magnitude), 32767);
    return static_cast<int16_t>(s < 0 ? -limited : limited);
  }
  return static_cast<int16_t>(s);
}

void Mixdown::Process(int16_t* out, int frames) {
  frames = std::clamp(frames, 0, kMaxFrames);
  const int n = frames * 2;
  std::memset(out, 0, n * sizeof(int16_t));
  {
    webrtc::ReadLockScoped lock(inputLock_);
    int16_t* scratch = scratch_.get();
    for (MixerNode* input : inputs_) {
      // Cleared for each input because an input may fill only part of the block.
      std::memset(scratch, 0, n * sizeof(int16_t));
      input->Process(scratch, frames);
      // The volume is read once per input and block: a change takes effect at
      // the next block.
      const float v = input->GetVolume();
      for (int i = 0; i < n; ++i) {
        const int s = static_cast<int>(v * static_cast<float>(scratch[i]) + static_cast<float>(out[i]));
        // The knee works on the running sum after each input, not only on the final mix.
        out[i] = Knee(s);
      }
    }
  }
  PushToOutputs(out, frames);
}

float Mixdown::GetVolume() const {
  webrtc::ReadLockScoped lock(inputLock_);
  return inputs_.empty() ? 0.0f : RawVolume();
}

void Mixdown::AddInput(MixerNode* input) {
  webrtc::WriteLockScoped lock(inputLock_);
  inputs_.push_back(input);
}

void Mixdown::RemoveInput(MixerNode* input) {
  webrtc::WriteLockScoped lock(inputLock_);
  // Every copy of a node that was added more than once is removed.
  inputs_.erase(std::remove(inputs_.begin(), inputs_.end(), input), inputs_.end());
}

bool Mixdown::HasInput(const MixerNode* input) const {
  webrtc::ReadLockScoped lock(inputLock_);
  return std::find(inputs_.begin(), inputs_.end(), input) != inputs_.end();
}

}  // namespace quvo::mixer
