/*
 * Each setter takes the engine lock, fetches the audio processing object through Processing() and,
 * when asked to switch off, disables the matching component; when asked to switch on, it goes to
 * NotSupported and changes nothing. Getters read the object's current state under the same lock.
 * The setters ignore their mode arguments. With no object stored, Processing() yields null and
 * records the not-initialised error, so each caller answers -1 without touching anything.
 */
#include "audio_engine/voe_audio_processing_impl.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <string>

#include "audio_engine/voe_errors.h"
#include "audio_engine/voe_shared_data.h"

namespace webrtc {

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
}  // namespace

// Sets the error only when the object is missing; callers return -1 straight after, so the last
// error names the cause.
AudioProcessing* VoEAudioProcessingImpl::Processing() {
  AudioProcessing* apm = shared_->audio_processing();
  if (!apm) shared_->SetLastError(VE_NOT_INITED, kTraceError);
  return apm;
}

// Records the not-supported error with the function name put in front of the shared reason, for
// example "SetEcStatus() the program's audio ...", and always answers -1 so callers can return it
// directly.
int VoEAudioProcessingImpl::NotSupported(const char* what) {
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError,
                        (std::string(what) + " the program's audio does not pass through the audio processing")
                            .c_str());
  return -1;
}

int VoEAudioProcessingImpl::SetEcStatus(bool enable, EcModes) {
  Lock lock(shared_->crit_sec());
  AudioProcessing* apm = Processing();
  if (!apm) return -1;
  // The switch-on case is checked after the null check, so before Init the caller gets the
  // not-initialised error rather than the not-supported one.
  if (enable) return NotSupported("SetEcStatus()");
  // Both echo components are switched off; if the first fails the second is not tried, because ||
  // stops at the first failure.
  if (apm->echo_cancellation()->Enable(false) != AudioProcessing::kNoError ||
      apm->echo_control_mobile()->Enable(false) != AudioProcessing::kNoError) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetEcStatus() failed to disable echo control");
    return -1;
  }
  return 0;
}

int VoEAudioProcessingImpl::GetEcStatus(bool& enabled, EcModes& mode) {
  Lock lock(shared_->crit_sec());
  AudioProcessing* apm = Processing();
  if (!apm) return -1;
  enabled = apm->echo_cancellation()->is_enabled() || apm->echo_control_mobile()->is_enabled();
  // Mobile echo control wins when it is enabled; with both off the mode still reads kEcAec, so
  // callers must look at enabled first.
  mode = apm->echo_control_mobile()->is_enabled() ? kEcAecm : kEcAec;
  return 0;
}

int VoEAudioProcessingImpl::SetAgcStatus(bool enable, AgcModes) {
  Lock lock(shared_->crit_sec());
  AudioProcessing* apm = Processing();
  if (!apm) return -1;
  if (enable) return NotSupported("SetAgcStatus()");
  if (apm->gain_control()->Enable(false) != AudioProcessing::kNoError) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetAgcStatus() failed to disable the gain control");
    return -1;
  }
  // The sound card's own gain control is switched off too when a device exists; its result is not
  // checked.
  if (AudioDeviceModule* adm = shared_->audio_device()) {
    if (AudioDeviceGeneric* device = adm->GetAudioDevice()) device->SetAGC(false);
  }
  return 0;
}

int VoEAudioProcessingImpl::GetAgcStatus(bool& enabled, AgcModes& mode) {
  Lock lock(shared_->crit_sec());
  AudioProcessing* apm = Processing();
  if (!apm) return -1;
  enabled = apm->gain_control()->is_enabled();
  // For any other gain control mode the out parameter keeps the value the caller passed in.
  switch (apm->gain_control()->mode()) {
    case GainControl::kAdaptiveAnalog: mode = kAgcAdaptiveAnalog; break;
    case GainControl::kAdaptiveDigital: mode = kAgcAdaptiveDigital; break;
    case GainControl::kFixedDigital: mode = kAgcFixedDigital; break;
  }
  return 0;
}

int VoEAudioProcessingImpl::SetAgcConfig(AgcConfig config) {
  Lock lock(shared_->crit_sec());
  AudioProcessing* apm = Processing();
  if (!apm) return -1;
  GainControl* agc = apm->gain_control();
  // The three settings are applied in order and stop at the first failure; settings applied before
  // that failure stay in place.
  if (agc->set_target_level_dbfs(config.targetLeveldBOv) != AudioProcessing::kNoError ||
      agc->set_compression_gain_db(config.digitalCompressionGaindB) != AudioProcessing::kNoError ||
      agc->enable_limiter(config.limiterEnable) != AudioProcessing::kNoError) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetAgcConfig() failed to set the gain control configuration");
    return -1;
  }
  return 0;
}

int VoEAudioProcessingImpl::GetAgcConfig(AgcConfig& config) {
  Lock lock(shared_->crit_sec());
  AudioProcessing* apm = Processing();
  if (!apm) return -1;
  GainControl* agc = apm->gain_control();
  config.targetLeveldBOv = static_cast<unsigned short>(agc->target_level_dbfs());
  config.digitalCompressionGaindB = static_cast<unsigned short>(agc->compression_gain_db());
  config.limiterEnable = agc->is_limiter_enabled();
  return 0;
}

int VoEAudioProcessingImpl::SetNsStatus(bool enable, NsModes) {
  Lock lock(shared_->crit_sec());
  AudioProcessing* apm = Processing();
  if (!apm) return -1;
  if (enable) return NotSupported("SetNsStatus()");
  if (apm->noise_suppression()->Enable(false) != AudioProcessing::kNoError) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetNsStatus() failed to disable the noise suppression");
    return -1;
  }
  return 0;
}

int VoEAudioProcessingImpl::GetNsStatus(bool& enabled, NsModes& mode) {
  Lock lock(shared_->crit_sec());
  AudioProcessing* apm = Processing();
  if (!apm) return -1;
  enabled = apm->noise_suppression()->is_enabled();
  // A level outside these four leaves mode as the caller passed it.
  switch (apm->noise_suppression()->level()) {
    case NoiseSuppression::kLow: mode = kNsLowSuppression; break;
    case NoiseSuppression::kModerate: mode = kNsModerateSuppression; break;
    case NoiseSuppression::kHigh: mode = kNsHighSuppression; break;
    case NoiseSuppression::kVeryHigh: mode = kNsVeryHighSuppression; break;
  }
  return 0;
}

int VoEAudioProcessingImpl::EnableHighPassFilter(bool enable) {
  Lock lock(shared_->crit_sec());
  AudioProcessing* apm = Processing();
  if (!apm) return -1;
  if (enable) return NotSupported("EnableHighPassFilter()");
  if (apm->high_pass_filter()->Enable(false) != AudioProcessing::kNoError) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "EnableHighPassFilter() failed to disable the filter");
    return -1;
  }
  return 0;
}

bool VoEAudioProcessingImpl::IsHighPassFilterEnabled() {
  Lock lock(shared_->crit_sec());
  // Reads the shared pointer directly instead of through Processing(), so with no object stored
  // this answers false without setting an error.
  AudioProcessing* apm = shared_->audio_processing();
  return apm && apm->high_pass_filter()->is_enabled();
}

int VoEAudioProcessingImpl::EnableStereoChannelSwapping(bool enable) {
  // Needs no engine object, so switching off answers 0 even before Init; only switching on records
  // an error.
  return enable ? NotSupported("EnableStereoChannelSwapping()") : 0;
}

int VoEAudioProcessingImpl::SetTypingDetectionStatus(bool enable) {
  return enable ? NotSupported("SetTypingDetectionStatus()") : 0;
}

}  // namespace webrtc
