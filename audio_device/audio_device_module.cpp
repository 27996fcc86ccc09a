/*
 * Builds the platform device for the requested audio layer and forwards the module's operations to
 * it, refusing most of them with -1 (or false) until Init has succeeded. Create makes the device,
 * then hands it the module's own device buffer, which the device uses for its blocks. Stereo
 * settings go to both the device and the buffer's channel counts, and the stereo queries read the
 * buffer back. Process, paced by TimeUntilNextProcess to about once a second, polls the device's
 * warning and error flags, tells the registered observer and clears them.
 */
#include "audio_device/audio_device_module.h"

#include "audio_device/audio_device_linux_pulse.h"
#include "audio_device/audio_device_windows_asio.h"
#include "kit/thread.h"
#include "kit/trace.h"

namespace webrtc {

// Also used by the int16_t device counts, where the -1 reaches the caller as a count of -1.
#define CHECK_INITIALIZED() \
  if (!initialized_) return -1
#define CHECK_INITIALIZED_BOOL() \
  if (!initialized_) return false

AudioDeviceModule* AudioDeviceModuleImpl::Create(int32_t id, AudioLayer audioLayer) {
  // Returned with a count of 0, as the kit does: the caller's scoped_refptr
  // takes the first reference.
  auto* module = new talk_base::RefCountedObject<AudioDeviceModuleImpl>(id, audioLayer);
  // With no device for the layer, the AddRef/Release pair takes the count from 0 to 1 and back to
  // 0, which deletes the module through its reference count.
  if (module->CreatePlatformSpecificObjects() == -1) {
    module->AddRef();
    module->Release();  // frees it
    return nullptr;
  }
  // Only reached when a device exists, so AttachAudioBuffer can use ptrAudioDevice_ without a null
  // check.
  module->AttachAudioBuffer();
  return module;
}

AudioDeviceModuleImpl::AudioDeviceModuleImpl(int32_t id, AudioLayer audioLayer)
    : id_(id), platformAudioLayer_(audioLayer) {
  WEBRTC_TRACE(kTraceMemory, kTraceAudioDevice, id, "%s created", __FUNCTION__);
}

AudioDeviceModuleImpl::~AudioDeviceModuleImpl() {
  // The device stops its threads and driver before the buffer it uses goes.
  ptrAudioDevice_.reset();
}

int32_t AudioDeviceModuleImpl::CreatePlatformSpecificObjects() {
  WEBRTC_TRACE(kTraceInfo, kTraceAudioDevice, id_, "%s", "webrtc::AudioDeviceModuleImpl::CreatePlatformSpecificObjects");
  switch (platformAudioLayer_) {
    // The core-audio layer of the voice engine's layer choice is PulseAudio
    // on this platform.
    case kPlatformDefaultAudio:
    case kWindowsCoreAudio:
    case kLinuxPulseAudio:
      WEBRTC_TRACE(kTraceInfo, kTraceAudioDevice, id_, "attempting to use the Linux PulseAudio APIs...");
      ptrAudioDevice_ = std::make_unique<AudioDeviceLinuxPulse>(id_);
      // Rewritten so ActiveAudioLayer reports the PulseAudio layer even when the default or
      // core-audio layer was asked for; the Asio case keeps the requested value.
      platformAudioLayer_ = kLinuxPulseAudio;
      WEBRTC_TRACE(kTraceInfo, kTraceAudioDevice, id_, "Linux PulseAudio APIs will be utilized");
      break;
    case kWindowsAsio:
      ptrAudioDevice_ = std::make_unique<AudioDeviceWindowsAsio>(id_);
      WEBRTC_TRACE(kTraceInfo, kTraceAudioDevice, id_, "Windows Asio will be utilized");
      break;
    // Any other layer leaves ptrAudioDevice_ null, so the check below fails and Create returns
    // null.
    default:
      break;
  }
  if (!ptrAudioDevice_) {
    WEBRTC_TRACE(kTraceCritical, kTraceAudioDevice, id_,
                 "unable to create the platform specific audio device implementation");
    return -1;
  }
  return 0;
}

int32_t AudioDeviceModuleImpl::AttachAudioBuffer() {
  audioDeviceBuffer_.SetId(static_cast<uint32_t>(id_));
  ptrAudioDevice_->AttachAudioBuffer(&audioDeviceBuffer_);
  return 0;
}

int32_t AudioDeviceModuleImpl::ActiveAudioLayer(AudioLayer* audioLayer) const {
  *audioLayer = platformAudioLayer_;
  return 0;
}

int32_t AudioDeviceModuleImpl::RegisterEventObserver(AudioDeviceObserver* eventCallback) {
  std::lock_guard<std::mutex> lock(critSectEventCb_);
  ptrCbAudioDeviceObserver_ = eventCallback;
  return 0;
}

int32_t AudioDeviceModuleImpl::RegisterAudioCallback(AudioTransport* audioCallback) {
  return audioDeviceBuffer_.RegisterAudioCallback(audioCallback);
}

int32_t AudioDeviceModuleImpl::Init() {
  // Repeated calls return 0 without touching the device; initialized_ is set only after the
  // device's Init succeeds, so a failed Init can be called again.
  if (initialized_) return 0;
  if (ptrAudioDevice_->Init() == -1) return -1;
  initialized_ = true;
  return 0;
}

int32_t AudioDeviceModuleImpl::Terminate() {
  if (!initialized_) return 0;
  // A failed device Terminate leaves the module initialised, so the forwarded operations stay
  // open.
  if (ptrAudioDevice_->Terminate() == -1) return -1;
  initialized_ = false;
  return 0;
}

bool AudioDeviceModuleImpl::Initialized() const { return initialized_; }

int16_t AudioDeviceModuleImpl::PlayoutDevices() {
  CHECK_INITIALIZED();
  return ptrAudioDevice_->PlayoutDevices();
}

int16_t AudioDeviceModuleImpl::RecordingDevices() {
  CHECK_INITIALIZED();
  return ptrAudioDevice_->RecordingDevices();
}

int32_t AudioDeviceModuleImpl::SetPlayoutDevice(uint16_t index) {
  CHECK_INITIALIZED();
  return ptrAudioDevice_->SetPlayoutDevice(index);
}

int32_t AudioDeviceModuleImpl::SetPlayoutDevice(WindowsDeviceType device) {
  CHECK_INITIALIZED();
  return ptrAudioDevice_->SetPlayoutDevice(device);
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(uint16_t index) {
  CHECK_INITIALIZED();
  return ptrAudioDevice_->SetRecordingDevice(index);
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(WindowsDeviceType device) {
  CHECK_INITIALIZED();
  return ptrAudioDevice_->SetRecordingDevice(device);
}

int32_t AudioDeviceModuleImpl::InitPlayout() {
  CHECK_INITIALIZED();
  // The buffer is prepared before the device opens its side, and stays prepared even when the
  // device's InitPlayout returns -1.
  audioDeviceBuffer_.InitPlayout();
  return ptrAudioDevice_->InitPlayout();
}

bool AudioDeviceModuleImpl::PlayoutIsInitialized() const {
  CHECK_INITIALIZED_BOOL();
  return ptrAudioDevice_->PlayoutIsInitialized();
}

int32_t AudioDeviceModuleImpl::InitRecording() {
  CHECK_INITIALIZED();
  audioDeviceBuffer_.InitRecording();
  return ptrAudioDevice_->InitRecording();
}

bool AudioDeviceModuleImpl::RecordingIsInitialized() const {
  CHECK_INITIALIZED_BOOL();
  return ptrAudioDevice_->RecordingIsInitialized();
}

int32_t AudioDeviceModuleImpl::StartPlayout() {
  CHECK_INITIALIZED();
  return ptrAudioDevice_->StartPlayout();
}

int32_t AudioDeviceModuleImpl::StopPlayout() {
  CHECK_INITIALIZED();
  return ptrAudioDevice_->StopPlayout();
}

bool AudioDeviceModuleImpl::Playing() const {
  CHECK_INITIALIZED_BOOL();
  return ptrAudioDevice_->Playing();
}

int32_t AudioDeviceModuleImpl::StartRecording() {
  CHECK_INITIALIZED();
  return ptrAudioDevice_->StartRecording();
}

int32_t AudioDeviceModuleImpl::StopRecording() {
  CHECK_INITIALIZED();
  return ptrAudioDevice_->StopRecording();
}

bool AudioDeviceModuleImpl::Recording() const {
  CHECK_INITIALIZED_BOOL();
  return ptrAudioDevice_->Recording();
}

int32_t AudioDeviceModuleImpl::StereoPlayoutIsAvailable(bool* available) const {
  CHECK_INITIALIZED();
  bool value = false;
  if (ptrAudioDevice_->StereoPlayoutIsAvailable(value) == -1) return -1;
  *available = value;
  return 0;
}

int32_t AudioDeviceModuleImpl::SetStereoPlayout(bool enable) {
  CHECK_INITIALIZED();
  // Checked on the device, not on module state; with the PulseAudio device, disabling stereo
  // returns -1 in the next step, so there the buffer's playout channels only ever become 2.
  if (ptrAudioDevice_->PlayoutIsInitialized()) return -1;  // the kit refuses a change after InitPlayout
  if (ptrAudioDevice_->SetStereoPlayout(enable) == -1) return -1;
  // Set only after the device accepted the change, so the buffer's channel count follows the
  // device; StereoPlayout reads this count back.
  audioDeviceBuffer_.SetPlayoutChannels(enable ? 2 : 1);
  return 0;
}

int32_t AudioDeviceModuleImpl::StereoPlayout(bool* enabled) const {
  CHECK_INITIALIZED();
  *enabled = audioDeviceBuffer_.PlayoutChannels() == 2;
  return 0;
}

int32_t AudioDeviceModuleImpl::StereoRecordingIsAvailable(bool* available) const {
  CHECK_INITIALIZED();
  bool value = false;
  if (ptrAudioDevice_->StereoRecordingIsAvailable(value) == -1) return -1;
  *available = value;
  return 0;
}

int32_t AudioDeviceModuleImpl::SetStereoRecording(bool enable) {
  CHECK_INITIALIZED();
  // Same rule as for playout: no change once the recording side is initialised, and the channel
  // count moves only when the device accepts.
  if (ptrAudioDevice_->RecordingIsInitialized()) return -1;
  if (ptrAudioDevice_->SetStereoRecording(enable) == -1) return -1;
  audioDeviceBuffer_.SetRecordingChannels(enable ? 2 : 1);
  return 0;
}

int32_t AudioDeviceModuleImpl::StereoRecording(bool* enabled) const {
  CHECK_INITIALIZED();
  *enabled = audioDeviceBuffer_.RecordingChannels() == 2;
  return 0;
}

int32_t AudioDeviceModuleImpl::StartRawOutputFileRecording(const char pcmFileNameUTF8[]) {
  CHECK_INITIALIZED();
  return audioDeviceBuffer_.StartOutputFileRecording(pcmFileNameUTF8);
}

int32_t AudioDeviceModuleImpl::StopRawOutputFileRecording() {
  CHECK_INITIALIZED();
  return audioDeviceBuffer_.StopOutputFileRecording();
}

int32_t AudioDeviceModuleImpl::StartRawInputFileRecording(const char pcmFileNameUTF8[]) {
  CHECK_INITIALIZED();
  return audioDeviceBuffer_.StartInputFileRecording(pcmFileNameUTF8);
}

int32_t AudioDeviceModuleImpl::StopRawInputFileRecording() {
  CHECK_INITIALIZED();
  return audioDeviceBuffer_.StopInputFileRecording();
}

int32_t AudioDeviceModuleImpl::TimeUntilNextProcess() {
  // Example: Process last ran at 5000 ms and now is 5300 ms, so 700 is returned; once more than
  // 1000 ms have passed the result is clamped to 0.
  int64_t elapsed = talk_base::TimeMillis() - lastProcessTime_;
  return static_cast<int32_t>(std::max<int64_t>(0, 1000 - elapsed));
}

int32_t AudioDeviceModuleImpl::Process() {
  // Stamped before the reports, so the next wait counts from the start of this call.
  lastProcessTime_ = talk_base::TimeMillis();
  // Held across all four reports so RegisterEventObserver cannot swap or clear the observer while
  // it is being called.
  std::lock_guard<std::mutex> lock(critSectEventCb_);
  AudioDeviceGeneric* device = ptrAudioDevice_.get();
  // Each flag is cleared once seen even when no observer is registered, so a report raised while
  // none is set is dropped rather than kept for later.
  auto report = [&](bool (AudioDeviceGeneric::*query)() const, void (AudioDeviceGeneric::*clear)(), auto emit) {
    if ((device->*query)()) {
      if (ptrCbAudioDeviceObserver_) emit();
      (device->*clear)();
    }
  };
  // Playout comes before recording, and a warning before an error of the same side; with the
  // PulseAudio device the warning queries always return false, so only its error flags reach the
  // observer.
  report(&AudioDeviceGeneric::PlayoutWarning, &AudioDeviceGeneric::ClearPlayoutWarning,
         [&] { ptrCbAudioDeviceObserver_->OnWarningIsReported(AudioDeviceObserver::kPlayoutWarning); });
  report(&AudioDeviceGeneric::PlayoutError, &AudioDeviceGeneric::ClearPlayoutError,
         [&] { ptrCbAudioDeviceObserver_->OnErrorIsReported(AudioDeviceObserver::kPlayoutError); });
  report(&AudioDeviceGeneric::RecordingWarning, &AudioDeviceGeneric::ClearRecordingWarning,
         [&] { ptrCbAudioDeviceObserver_->OnWarningIsReported(AudioDeviceObserver::kRecordingWarning); });
  report(&AudioDeviceGeneric::RecordingError, &AudioDeviceGeneric::ClearRecordingError,
         [&] { ptrCbAudioDeviceObserver_->OnErrorIsReported(AudioDeviceObserver::kRecordingError); });
  return 0;
}

}  // namespace webrtc
