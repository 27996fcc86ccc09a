#pragma once
// One voice channel's received audio as an input of the main mixdown.
//
// Threads: Process runs on the render thread; the channel must outlive the
// node's membership in any mixdown (the mixer removes the node before the
// channel goes).
#include "audio_engine/channel_audio_source.h"
#include "audio_engine/mixer_node.h"

namespace quvo::mixer {

class ChannelInput : public MixerNode {
 public:
  explicit ChannelInput(ChannelAudioSource* channel) : channel_(channel) {}

  void Process(int16_t* out, int frames) override;
  ChannelAudioSource* channel() const { return channel_; }

 private:
  ChannelAudioSource* channel_;
};

}  // namespace quvo::mixer
