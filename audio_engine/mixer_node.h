#pragma once
// Nodes of the mixing graph. All blocks are interleaved 16-bit stereo at
// 48000 Hz; a count called frames is a number of stereo frames.
//
// Threads: Process and the pushes run on the audio threads (capture and
// render); AddOutput/RemoveOutput and the volume setters on control threads.
// The output list is guarded by the node lock (shared side for the walk on the
// audio thread, exclusive side for changes, held only for the list edit). The
// volume is an atomic float read without a lock.
#include <atomic>
#include <cstdint>
#include <vector>

#include "audio_engine/audio_level.h"
#include "kit/locks.h"

namespace quvo::mixer {

// Anything a node pushes finished blocks to.
class MixerOutput {
 public:
  virtual void Push(const int16_t* samples, int frames) = 0;
  virtual ~MixerOutput() = default;
};

class MixerNode {
 public:
  // Gains above this are clamped (+20 dB); non-finite gains are refused.
  static constexpr float kMaxVolume = 10.0f;
  // The largest block any node handles in one call.
  static constexpr int kMaxFrames = 5760;

  MixerNode() = default;
  virtual ~MixerNode() = default;
  MixerNode(const MixerNode&) = delete;
  MixerNode& operator=(const MixerNode&) = delete;

  // Fills out with frames frames (audio thread).
  virtual void Process(int16_t* out, int frames) = 0;
  virtual void AddOutput(MixerOutput* output);
  // Removes every entry equal to output; after the return no audio thread
  // pushes to it through this node.
  virtual void RemoveOutput(MixerOutput* output);
  virtual bool SetVolumePercent(int percent);
  // False (and the volume unchanged) for a non-finite value; negative values
  // become 0, values above kMaxVolume become kMaxVolume.
  virtual bool SetVolume(float volume);
  virtual float GetVolume() const;
  // 0..99.
  virtual int GetLevel() const;
  virtual int GetId() const { return id_.load(std::memory_order_relaxed); }
  virtual void SetId(int id) { id_.store(id, std::memory_order_relaxed); }
  virtual void PushToOutputs(const int16_t* samples, int frames);

 protected:
  float RawVolume() const { return volume_.load(std::memory_order_relaxed); }
  webrtc::voe::AudioLevel& level() { return level_; }

 private:
  std::vector<MixerOutput*> outputs_;
  mutable webrtc::RWLockWrapper nodeLock_;
  webrtc::voe::AudioLevel level_;
  std::atomic<float> volume_{1.0f};
  std::atomic<int> id_{0};
};

// A node that can be started and stopped (the file player).
class PlayableInput : public MixerNode {
 public:
  virtual void Play() { playing_.store(true); }
  virtual void Pause() { playing_.store(false); }
  virtual void Stop() = 0;
  bool IsPlaying() const { return playing_.load(); }

 protected:
  std::atomic<bool> playing_{false};
};

}  // namespace quvo::mixer
