#include "audio_engine/voe_volume_control_impl.h"

#include <cmath>

#include "audio_engine/mixer.h"
#include "audio_engine/voe_errors.h"
#include "audio_engine/voe_shared_data.h"

namespace webrtc {

int VoEVolumeControlImpl::SetChannelOutputVolumeScaling(int channel, float scaling) {
  if (!std::isfinite(scaling) || scaling < 0.0f || scaling > kMaxScaling) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetChannelOutputVolumeScaling() invalid parameter");
    return -1;
  }
  auto ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError,
                          "SetChannelOutputVolumeScaling() failed to locate channel");
    return -1;
  }
  ch->SetChannelOutputVolumeScaling(scaling);
  // What the sound card plays of the channel is its mixer input (absent
  // while the mixer is terminated; the scaling is kept all the same).
  if (quvo::mixer::Mixer* mixer = shared_->mixer()) mixer->SetInputVolume(channel, scaling);
  return 0;
}

int VoEVolumeControlImpl::GetChannelOutputVolumeScaling(int channel, float& scaling) {
  auto ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError,
                          "GetChannelOutputVolumeScaling() failed to locate channel");
    return -1;
  }
  scaling = ch->ChannelOutputVolumeScaling();
  return 0;
}

}  // namespace webrtc
