/*
 * Declares the volume interface's implementation, which reaches channels and the mixer through the
 * engine's shared data.
 */
#pragma once
// VoEVolumeControl on the engine's shared data.
#include "audio_engine/voe_volume_control.h"

namespace webrtc {

namespace voe {
class SharedData;
}

class VoEVolumeControlImpl : public VoEVolumeControl {
 public:
  // Upper end of the accepted scaling: 10.0 is taken, while 10.5 is rejected with -1.
  static constexpr float kMaxScaling = 10.0f;

  int SetChannelOutputVolumeScaling(int channel, float scaling) override;
  int GetChannelOutputVolumeScaling(int channel, float& scaling) override;

 protected:
  explicit VoEVolumeControlImpl(voe::SharedData* shared) : shared_(shared) {}
  ~VoEVolumeControlImpl() override = default;

 private:
  voe::SharedData* shared_;
};

}  // namespace webrtc
