#pragma once
// The engine's audio processing (webrtc-audio-processing). The program's
// audio never passes through it: captured blocks go straight to the mixer.
// It is set up with everything off, and the voice media engine's options
// keep it so.
//
// Threads: the worker thread, after Init (before it, or after Terminate,
// every operation answers -1, not initialised).
namespace webrtc {

class VoiceEngine;

enum EcModes { kEcUnchanged = 0, kEcDefault, kEcConference, kEcAec, kEcAecm };
enum AgcModes { kAgcUnchanged = 0, kAgcDefault, kAgcAdaptiveAnalog, kAgcAdaptiveDigital, kAgcFixedDigital };
enum NsModes { kNsUnchanged = 0, kNsDefault, kNsConference, kNsLowSuppression, kNsModerateSuppression,
               kNsHighSuppression, kNsVeryHighSuppression };

struct AgcConfig {
  unsigned short targetLeveldBOv = 0;
  unsigned short digitalCompressionGaindB = 0;
  bool limiterEnable = false;
};

class VoEAudioProcessing {
 public:
  static VoEAudioProcessing* GetInterface(VoiceEngine* voiceEngine);
  virtual int Release() = 0;

  virtual int SetEcStatus(bool enable, EcModes mode = kEcUnchanged) = 0;
  virtual int GetEcStatus(bool& enabled, EcModes& mode) = 0;
  virtual int SetAgcStatus(bool enable, AgcModes mode = kAgcUnchanged) = 0;
  virtual int GetAgcStatus(bool& enabled, AgcModes& mode) = 0;
  virtual int SetAgcConfig(AgcConfig config) = 0;
  virtual int GetAgcConfig(AgcConfig& config) = 0;
  virtual int SetNsStatus(bool enable, NsModes mode = kNsUnchanged) = 0;
  virtual int GetNsStatus(bool& enabled, NsModes& mode) = 0;
  virtual int EnableHighPassFilter(bool enable) = 0;
  virtual bool IsHighPassFilterEnabled() = 0;
  // Swapping and typing detection are not done: off answers 0, on -1 (not
  // supported).
  virtual int EnableStereoChannelSwapping(bool enable) = 0;
  virtual int SetTypingDetectionStatus(bool enable) = 0;

 protected:
  VoEAudioProcessing() = default;
  virtual ~VoEAudioProcessing() = default;
};

}  // namespace webrtc
