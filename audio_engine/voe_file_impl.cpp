/*
 * Forwards raw PCM file recording to the audio device module, holding the engine's recursive lock
 * for both the module lookup and the call. With no module, every call answers -1 without setting a
 * last error.
 */
#include "audio_engine/voe_file_impl.h"

#include "audio_engine/voe_shared_data.h"

namespace webrtc {

int VoEFileImpl::StartRawOutputFileRecording(const char* path) {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  AudioDeviceModule* adm = shared_->audio_device();
  // The path is passed on unchecked; what a null or bad path does is up to the module's answer.
  return adm ? adm->StartRawOutputFileRecording(path) : -1;
}

int VoEFileImpl::StopRawOutputFileRecording() {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  AudioDeviceModule* adm = shared_->audio_device();
  return adm ? adm->StopRawOutputFileRecording() : -1;
}

int VoEFileImpl::StartRawInputFileRecording(const char* path) {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  AudioDeviceModule* adm = shared_->audio_device();
  return adm ? adm->StartRawInputFileRecording(path) : -1;
}

int VoEFileImpl::StopRawInputFileRecording() {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  AudioDeviceModule* adm = shared_->audio_device();
  return adm ? adm->StopRawInputFileRecording() : -1;
}

}  // namespace webrtc
