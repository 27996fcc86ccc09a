#pragma once
// What the engine tells of its sound card.
//
// Threads: any control thread.
#include "audio_device/audio_device_generic.h"

namespace webrtc {

class VoiceEngine;

class VoEHardware {
 public:
  static VoEHardware* GetInterface(VoiceEngine* voiceEngine);
  virtual int Release() = 0;

  // The layer Init chose (the driver layer or PulseAudio); -1 before Init.
  virtual int GetAudioDeviceLayer(AudioLayer& audioLayer) = 0;
  // The sound card runs at 48000 Hz: any other rate answers -1 (not
  // supported), 48000 answers 0.
  virtual int SetRecordingSampleRate(unsigned int samplesPerSec) = 0;
  virtual int SetPlayoutSampleRate(unsigned int samplesPerSec) = 0;

 protected:
  VoEHardware() = default;
  virtual ~VoEHardware() = default;
};

}  // namespace webrtc
