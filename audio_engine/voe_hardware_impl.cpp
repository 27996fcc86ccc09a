/*
 * Reports the sound card layer from the audio device module and refuses any sample rate but 48000
 * Hz; the rate setters only check the value and change nothing.
 */
#include "audio_engine/voe_hardware_impl.h"

#include <string>

#include "audio_engine/voe_errors.h"
#include "audio_engine/voe_shared_data.h"

namespace webrtc {

int VoEHardwareImpl::GetAudioDeviceLayer(AudioLayer& audioLayer) {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  AudioDeviceModule* adm = shared_->audio_device();
  if (!adm) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  // Any non-zero answer from the module is flattened to -1 without setting a last error.
  return adm->ActiveAudioLayer(&audioLayer) == 0 ? 0 : -1;
}

// what names the caller in the error text, so 44100 on playout records "SetPlayoutSampleRate() the
// sound card runs at 48000 Hz only".
int VoEHardwareImpl::OnlyMixerRate(unsigned int samplesPerSec, const char* what) {
  if (samplesPerSec == 48000) return 0;
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError,
                        (std::string(what) + " the sound card runs at 48000 Hz only").c_str());
  return -1;
}

int VoEHardwareImpl::SetRecordingSampleRate(unsigned int samplesPerSec) {
  return OnlyMixerRate(samplesPerSec, "SetRecordingSampleRate()");
}

int VoEHardwareImpl::SetPlayoutSampleRate(unsigned int samplesPerSec) {
  return OnlyMixerRate(samplesPerSec, "SetPlayoutSampleRate()");
}

}  // namespace webrtc
