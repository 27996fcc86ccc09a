/*
 * Refuses turning feedback tones on with VE_FUNC_NOT_SUPPORTED and -1; turning them off changes
 * nothing and answers 0.
 */
#include "audio_engine/voe_dtmf_impl.h"

#include "audio_engine/voe_errors.h"
#include "audio_engine/voe_shared_data.h"

namespace webrtc {

int VoEDtmfImpl::SetDtmfFeedbackStatus(bool enable, bool) {
  if (enable) {
    shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "SetDtmfFeedbackStatus() no tones are played");
    return -1;
  }
  return 0;
}

}  // namespace webrtc
