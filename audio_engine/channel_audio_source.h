#pragma once
// What the mixer needs of a voice channel: its id and its decoded received
// audio. The voice channel implements it; tests use generated signals.
#include <cstdint>

namespace quvo::mixer {

class ChannelAudioSource {
 public:
  virtual int ChannelId() const = 0;
  // Render thread: fills out with frames interleaved stereo frames at
  // 48000 Hz (concealment or silence when nothing arrived). Must not block,
  // allocate or log.
  virtual bool PullDecodedAudio(int16_t* out, int frames) = 0;

 protected:
  ~ChannelAudioSource() = default;
};

}  // namespace quvo::mixer
