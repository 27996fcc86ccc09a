/*
 * Implements the hardware interface over a pointer to the shared data; both sample rate setters go
 * through one private check.
 */
#pragma once
// VoEHardware on the engine's shared data.
#include "audio_engine/voe_hardware.h"

namespace webrtc {

namespace voe {
class SharedData;
}

class VoEHardwareImpl : public VoEHardware {
 public:
  int GetAudioDeviceLayer(AudioLayer& audioLayer) override;
  int SetRecordingSampleRate(unsigned int samplesPerSec) override;
  int SetPlayoutSampleRate(unsigned int samplesPerSec) override;

 protected:
  explicit VoEHardwareImpl(voe::SharedData* shared) : shared_(shared) {}
  ~VoEHardwareImpl() override = default;

 private:
  // 0 for 48000; anything else records VE_FUNC_NOT_SUPPORTED and answers -1.
  int OnlyMixerRate(unsigned int samplesPerSec, const char* what);

  voe::SharedData* shared_;
};

}  // namespace webrtc
