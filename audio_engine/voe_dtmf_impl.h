/*
 * Implements the telephone event interface with only a pointer to the shared data, which it uses
 * to record the last error.
 */
#pragma once
// VoEDtmf on the engine's shared data.
#include "audio_engine/voe_dtmf.h"

namespace webrtc {

namespace voe {
class SharedData;
}

class VoEDtmfImpl : public VoEDtmf {
 public:
  int SetDtmfFeedbackStatus(bool enable, bool directFeedback = false) override;

 protected:
  explicit VoEDtmfImpl(voe::SharedData* shared) : shared_(shared) {}
  ~VoEDtmfImpl() override = default;

 private:
  voe::SharedData* shared_;
};

}  // namespace webrtc
