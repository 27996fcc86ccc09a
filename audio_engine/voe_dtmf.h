#pragma once
// Telephone events. The engine sends none and plays no feedback tones:
// switching feedback off answers 0, on -1 (not supported).
//
// Threads: the worker thread (the voice media engine).
namespace webrtc {

class VoiceEngine;

class VoEDtmf {
 public:
  static VoEDtmf* GetInterface(VoiceEngine* voiceEngine);
  virtual int Release() = 0;

  virtual int SetDtmfFeedbackStatus(bool enable, bool directFeedback = false) = 0;

 protected:
  VoEDtmf() = default;
  virtual ~VoEDtmf() = default;
};

}  // namespace webrtc
