#pragma once
// VoEAudioProcessing on the engine's audio processing object. Switching a
// function off reaches the object; switching one on answers -1 (not
// supported), because no audio of the program passes through it and an
// enabled function would do nothing.
#include "audio_engine/voe_audio_processing.h"

namespace webrtc {

class AudioProcessing;

namespace voe {
class SharedData;
}

class VoEAudioProcessingImpl : public VoEAudioProcessing {
 public:
  int SetEcStatus(bool enable, EcModes mode = kEcUnchanged) override;
  int GetEcStatus(bool& enabled, EcModes& mode) override;
  int SetAgcStatus(bool enable, AgcModes mode = kAgcUnchanged) override;
  int GetAgcStatus(bool& enabled, AgcModes& mode) override;
  int SetAgcConfig(AgcConfig config) override;
  int GetAgcConfig(AgcConfig& config) override;
  int SetNsStatus(bool enable, NsModes mode = kNsUnchanged) override;
  int GetNsStatus(bool& enabled, NsModes& mode) override;
  int EnableHighPassFilter(bool enable) override;
  bool IsHighPassFilterEnabled() override;
  int EnableStereoChannelSwapping(bool enable) override;
  int SetTypingDetectionStatus(bool enable) override;

 protected:
  explicit VoEAudioProcessingImpl(voe::SharedData* shared) : shared_(shared) {}
  ~VoEAudioProcessingImpl() override = default;

 private:
  // Null, with the last error set, before Init. Caller holds the engine lock.
  AudioProcessing* Processing();
  int NotSupported(const char* what);

  voe::SharedData* shared_;
};

}  // namespace webrtc
