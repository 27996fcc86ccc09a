/*
 * Pulls the channel's decoded stereo audio into out, then measures its level.
 */
#include "audio_engine/channel_input.h"

namespace quvo::mixer {

void ChannelInput::Process(int16_t* out, int frames) {
  if (channel_ == nullptr || frames <= 0) return;
  channel_->PullDecodedAudio(out, frames);
  level().ComputeLevel(out, frames, 2);
}

}  // namespace quvo::mixer
