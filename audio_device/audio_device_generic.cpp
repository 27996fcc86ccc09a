/*
 * Gives default bodies for optional device operations a platform does not provide. Each body
 * traces its own error text and returns -1, or false for BuiltInAECIsEnabled.
 */
#include "audio_device/audio_device_generic.h"

#include "kit/trace.h"

namespace webrtc {
namespace {
// Traces at error level with id -1 and returns -1, so each caller can return its result directly.
int32_t NotSupported(const char* text) {
  WEBRTC_TRACE(kTraceError, kTraceAudioDevice, -1, "%s", text);
  return -1;
}
}  // namespace

int32_t AudioDeviceGeneric::SetRecordingSampleRate(uint32_t) {
  return NotSupported("Set recording sample rate not supported on this platform");
}
int32_t AudioDeviceGeneric::SetPlayoutSampleRate(uint32_t) {
  return NotSupported("Set playout sample rate not supported on this platform");
}
int32_t AudioDeviceGeneric::SetLoudspeakerStatus(bool) {
  return NotSupported("Set loudspeaker status not supported on this platform");
}
int32_t AudioDeviceGeneric::GetLoudspeakerStatus(bool&) const {
  return NotSupported("Get loudspeaker status not supported on this platform");
}
int32_t AudioDeviceGeneric::ResetAudioDevice() {
  return NotSupported("Reset audio device not supported on this platform");
}
int32_t AudioDeviceGeneric::SoundDeviceControl(unsigned int, unsigned int, unsigned int, unsigned int) {
  return NotSupported("Sound device control not supported on this platform");
}
int32_t AudioDeviceGeneric::EnableBuiltInAEC(bool) {
  return NotSupported("Windows AEC not supported on this platform");
}
// A bool cannot carry -1, so this one traces and then reports false.
bool AudioDeviceGeneric::BuiltInAECIsEnabled() const {
  NotSupported("Windows AEC not supported on this platform");
  return false;
}

}  // namespace webrtc
