#pragma once
// A pass-through with a ring: what is pushed in is buffered for the node's
// reader and handed on at once to the node's outputs.
//
// Threads: Push runs on the one thread that produces (the capture thread);
// Process on the one thread that consumes (the capture thread for
// "Local Input", the render thread for the monitors). The ring is the only
// state they share.
#include <string>

#include "audio_engine/mixer_node.h"
#include "audio_engine/ring_buffered.h"

namespace quvo::mixer {

class LocalNode : public MixerOutput, public MixerNode {
 public:
  explicit LocalNode(std::string name);

  // Buffers frames x 2 samples (a surplus beyond the free space is dropped),
  // pushes the block to the outputs and updates the level.
  void Push(const int16_t* samples, int frames) override;
  // Reads up to frames x 2 samples; the rest of out keeps what it held.
  void Process(int16_t* out, int frames) override;

  const std::string& name() const { return name_; }

 private:
  audio::RingBuffered ring_;
  std::string name_;
};

}  // namespace quvo::mixer
