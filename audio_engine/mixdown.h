#pragma once
// Sums its inputs through a soft knee and pushes the sum to its outputs.
//
// Threads: Process runs on one audio thread; AddInput/RemoveInput on control
// threads. The input list has its own reader-writer lock: Process walks it on
// the shared side, changes take the exclusive side only for the list edit, so
// once RemoveInput returns no audio thread is inside the removed node through
// this mixdown.
#include <memory>
#include <string>
#include <vector>

#include "audio_engine/mixer_node.h"

namespace quvo::mixer {

class Mixdown : public MixerNode {
 public:
  explicit Mixdown(std::string name);

  // frames is cut to kMaxFrames.
  void Process(int16_t* out, int frames) override;
  // 0.0 while the mixdown has no inputs.
  float GetVolume() const override;

  virtual void AddInput(MixerNode* input);
  virtual void RemoveInput(MixerNode* input);
  // fraction of full scale where the knee starts, 0.05..1.0.
  virtual bool SetClipThreshold(float fraction);

  const std::string& name() const { return name_; }
  bool HasInput(const MixerNode* input) const;

  // The knee applied to one running sum (exposed for tests).
  int16_t Knee(int sum) const;

 private:
  std::string name_;
  std::vector<MixerNode*> inputs_;
  mutable webrtc::RWLockWrapper inputLock_;
  std::unique_ptr<int16_t[]> scratch_;
  int threshold_ = 22936;
  float slope_ = 0;
  float offset_ = 0;
};

}  // namespace quvo::mixer
