/*
 * Base node behaviour: outputs are added or removed under the node lock's exclusive side and
 * walked under its shared side for each pushed block; the volume is a clamped atomic.
 */
#include "audio_engine/mixer_node.h"

#include <algorithm>
#include <cmath>

namespace quvo::mixer {

void MixerNode::AddOutput(MixerOutput* output) {
  webrtc::WriteLockScoped lock(nodeLock_);
  outputs_.push_back(output);
}

void MixerNode::RemoveOutput(MixerOutput* output) {
  webrtc::WriteLockScoped lock(nodeLock_);
  outputs_.erase(std::remove(outputs_.begin(), outputs_.end(), output), outputs_.end());
}

// For example, 250 gives a gain of 2.5; SetVolume does the range checks.
bool MixerNode::SetVolumePercent(int percent) { return SetVolume(static_cast<float>(percent) / 100.0f); }

bool MixerNode::SetVolume(float volume) {
  if (!std::isfinite(volume)) return false;
  volume_.store(std::clamp(volume, 0.0f, kMaxVolume), std::memory_order_relaxed);
  return true;
}

float MixerNode::GetVolume() const { return RawVolume(); }

// Scales by 11, so a level of 9 reads as 99.
int MixerNode::GetLevel() const { return level_.Level() * 11; }

void MixerNode::PushToOutputs(const int16_t* samples, int frames) {
  webrtc::ReadLockScoped lock(nodeLock_);
  for (MixerOutput* output : outputs_) output->Push(samples, frames);
}

}  // namespace quvo::mixer
