/*
 * VoEBaseImpl owns the engine's one Mixer and sits between the sound card module and it. Init
 * picks a device layer, registers this object as the module's audio callback and event observer,
 * and builds an audio processing object with every component off. Capture blocks arrive in
 * RecordedDataIsAvailable and playout requests in NeedMorePlayData; both accept only 48 kHz, give
 * the mixer interleaved stereo and never call the audio processing. Channels are created and
 * destroyed through the shared channel manager, and every removal takes the channel's mixer input
 * out before the channel is destroyed. Control operations hold the engine's recursive lock, while
 * the engine observer is guarded by a separate callback lock.
 */
#include "audio_engine/voe_base_impl.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio_device/audio_device_windows_asio.h"
#include "audio_engine/channel.h"
#include "audio_engine/mixer.h"
#include "audio_engine/voe_errors.h"
#include "audio_engine/voe_shared_data.h"
#include "common/logging.h"
#include "common/message_codes.h"
#include "kit/batched_receive.h"
#include "kit/trace.h"

namespace webrtc {

using quvo::logging::Log;
namespace sev = quvo::logging;

namespace {

// The only sample rate accepted from the device in either direction; blocks at any other rate are
// refused and counted.
constexpr uint32_t kMixerRate = 48000;

// Puts the instance in the upper 16 bits and adds the channel in unsigned arithmetic: instance 1
// with channel -1 gives 65536 - 1 = 65535, and instance 2 with channel 3 gives 131072 + 3 =
// 131075.
int VoEId(uint32_t instanceId, int channelId) { return static_cast<int>((instanceId << 16) + channelId); }

// Any layer other than kWindowsAsio is named as the core-audio layer.
const char* LayerName(AudioLayer layer) { return layer == kWindowsAsio ? "kWindowsAsio" : "kWindowsCoreAudio"; }

}  // namespace

// The mixer is built on the shared channel manager; each conversion buffer holds kConversionFrames
// interleaved stereo frames of two 16-bit samples, and the device callbacks split longer blocks
// into chunks of that size.
VoEBaseImpl::VoEBaseImpl(voe::SharedData* shared)
    : shared_(shared),
      mixer_(std::make_unique<quvo::mixer::Mixer>(&shared->channel_manager())),
      captureBuffer_(std::make_unique<int16_t[]>(2 * kConversionFrames)),
      playBuffer_(std::make_unique<int16_t[]>(2 * kConversionFrames)) {
  // Stored in the shared data so other parts of the engine reach the same mixer; the destructor
  // clears it again before the mixer is destroyed.
  shared_->set_mixer(mixer_.get());
}

VoEBaseImpl::~VoEBaseImpl() {
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
    // Runs even if Init never succeeded: with no device module and no channels it only stops the
    // process thread and resets the state.
    TerminateInternal();
  }
  shared_->set_mixer(nullptr);
  mixer_.reset();  // terminates the graph and joins its sender
}

int VoEBaseImpl::RegisterVoiceEngineObserver(VoiceEngineObserver& observer) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  // Only one observer at a time; a second registration fails until DeRegisterVoiceEngineObserver
  // is called.
  if (voiceEngineObserverPtr_) {
    shared_->SetLastError(VE_INVALID_OPERATION, kTraceError,
                          "RegisterVoiceEngineObserver() observer already enabled");
    return -1;
  }
  voiceEngineObserverPtr_ = &observer;
  return 0;
}

int VoEBaseImpl::DeRegisterVoiceEngineObserver() {
  std::lock_guard<std::mutex> lock(callbackLock_);
  // Deregistering with no observer set records an invalid-operation error but still answers 0.
  if (!voiceEngineObserverPtr_) {
    shared_->SetLastError(VE_INVALID_OPERATION, kTraceError,
                          "DeRegisterVoiceEngineObserver() observer already disabled");
    return 0;
  }
  voiceEngineObserverPtr_ = nullptr;
  return 0;
}

int VoEBaseImpl::SetChannelObserver(ChannelObserver* observer) {
  // Stored atomically without the engine lock; CreateChannelInternal reads the latest value for
  // channels made afterwards.
  channelObserverPtr_.store(observer);
  for (const auto& channel : shared_->channel_manager().GetAllChannels()) channel->SetChannelObserver(observer);
  return 0;
}

int VoEBaseImpl::RemoveChannelObserver() {
  // Each existing channel is cleared first, then the stored value, so channels created afterwards
  // start with no observer.
  for (const auto& channel : shared_->channel_manager().GetAllChannels()) channel->RemoveChannelObserver();
  channelObserverPtr_.store(nullptr);
  return 0;
}

int VoEBaseImpl::Init(AudioDeviceModule* externalAdm, AudioProcessing* audioproc) {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  // A second Init while initialised answers 0 without changing the device or the audio processing;
  // the external objects passed to it are then ignored.
  if (shared_->statistics().Initialized()) return 0;
  // Started here, before SetUpAudioDeviceModule registers the device module with it; a thread that
  // is already running is kept as it is.
  if (!shared_->process_thread().Running() && shared_->process_thread().Start() != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "Init() failed to start module process thread");
    return -1;
  }

  // The driver layer when drivers are registered, else PulseAudio (the
  // core-audio layer of this platform).
  bool haveDevice = false;
  if (AudioDeviceWindowsAsio::AsioDriversAreAvailable()) {
    // A failure here is only logged, and the core-audio layer is tried next with the same external
    // module.
    haveDevice = SetUpAudioDeviceModule(kWindowsAsio, externalAdm) == 0;
    if (!haveDevice) {
      Log(sev::Warning,
          "VoEBaseImpl::Init() - AudioDeviceWindowsAsio::AsioDriversAreAvailable() returned 'true' but the audio "
          "device module could not be created with 'kWindowsAsio'",
          FILLOG);
    }
  } else {
    Log(sev::Warning, "VoEBaseImpl::Init() - AudioDeviceWindowsAsio::AsioDriversAreAvailable() returned 'false'",
        FILLOG);
  }
  // Reached when the driver layer was unavailable or failed; if the core-audio layer fails too,
  // Init answers -1 with the error that SetUpAudioDeviceModule recorded.
  if (!haveDevice && SetUpAudioDeviceModule(kWindowsCoreAudio, externalAdm) != 0) {
    Log(sev::Error, "VoEBaseImpl::Init() - The audio device module could not be created with 'kWindowsCoreAudio'",
        FILLOG);
    return -1;
  }
  if (SetUpAudioProcessing(audioproc) != 0) {
    // The device module is released so a later Init starts over; the engine is marked initialised
    // only after both steps succeed.
    ReleaseAudioDeviceModule();
    return -1;
  }
  shared_->statistics().SetInitialized();
  return 0;
}

int32_t VoEBaseImpl::SetUpAudioDeviceModule(AudioLayer layer, AudioDeviceModule* externalAdm) {
  // The engine-wide id with channel -1, used for the trace lines and passed to a newly created
  // module.
  const int id = VoEId(shared_->instance_id(), -1);
  // Recorded before anything can fail, so after a failed attempt the layer still reads as the one
  // last tried.
  shared_->set_audio_device_layer(layer);
  talk_base::scoped_refptr<AudioDeviceModule> adm;
  if (externalAdm) {
    WEBRTC_TRACE(kTraceInfo, kTraceVoice, id, "An external ADM implementation will be used in VoiceEngine");
    adm = externalAdm;
  } else {
    adm = AudioDeviceModuleImpl::Create(id, layer);
    if (!adm) {
      shared_->SetLastError(VE_NO_MEMORY, kTraceCritical, "Init() failed to create the ADM");
      return -1;
    }
  }
  // An error here returns before the module is stored in the shared data, so
  // ReleaseAudioDeviceModule later finds nothing left from this attempt.
  if (shared_->process_thread().RegisterModule(adm.get()) != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "Init() failed to register the ADM");
    return -1;
  }
  if (adm->RegisterEventObserver(this) != 0) {
    WEBRTC_TRACE(kTraceWarning, kTraceVoice, id, "Init() failed to register event observer for the ADM");
  }
  if (adm->RegisterAudioCallback(this) != 0) {
    WEBRTC_TRACE(kTraceWarning, kTraceVoice, id, "Init() failed to register audio callback for the ADM");
  }
  // On failure the registrations made above are undone before answering -1, leaving the module
  // detached from this engine.
  if (adm->Init() != 0) {
    shared_->process_thread().DeRegisterModule(adm.get());
    adm->RegisterEventObserver(nullptr);
    adm->RegisterAudioCallback(nullptr);
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "Init() failed to initialize the ADM");
    return -1;
  }
  // The default devices and stereo both ways where the device has it; each
  // failure is only traced.
  if (adm->SetPlayoutDevice(static_cast<uint16_t>(0)) != 0) {
    WEBRTC_TRACE(kTraceWarning, kTraceVoice, id, "Init() failed to set the default output device");
  }
  if (adm->SetRecordingDevice(static_cast<uint16_t>(0)) != 0) {
    WEBRTC_TRACE(kTraceWarning, kTraceVoice, id, "Init() failed to set the default input device");
  }
  bool available = false;
  // If the query fails, || skips the setter; otherwise stereo is set to whatever the device
  // reports, so a device without stereo gets false.
  if (adm->StereoPlayoutIsAvailable(&available) != 0 || adm->SetStereoPlayout(available) != 0) {
    WEBRTC_TRACE(kTraceWarning, kTraceVoice, id, "Init() failed to set stereo playout mode");
  }
  available = false;
  if (adm->StereoRecordingIsAvailable(&available) != 0 || adm->SetStereoRecording(available) != 0) {
    WEBRTC_TRACE(kTraceWarning, kTraceVoice, id, "Init() failed to set stereo recording mode");
  }
  // Stored only after every step that can fail, and the rest of the engine uses this pointer to
  // tell a working device module from none.
  shared_->set_audio_device(adm.get());
  WEBRTC_TRACE(kTraceInfo, kTraceVoice, id, "Init() uses the audio layer %s", LayerName(layer));
  return 0;
}

void VoEBaseImpl::ReleaseAudioDeviceModule() {
  // Returns at once when no module is stored, so it can run after a failed Init or a second
  // Terminate.
  AudioDeviceModule* adm = shared_->audio_device();
  if (!adm) return;
  // The module is deregistered from the process thread first, then stopped, detached from this
  // object's callbacks and terminated; each failure is recorded, but the release carries on to the
  // end.
  shared_->process_thread().DeRegisterModule(adm);
  if (adm->StopPlayout() != 0) {
    shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceWarning, "TerminateInternal() failed to stop playout");
  }
  if (adm->StopRecording() != 0) {
    shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceWarning, "TerminateInternal() failed to stop recording");
  }
  adm->RegisterEventObserver(nullptr);
  adm->RegisterAudioCallback(nullptr);
  if (adm->Terminate() != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "TerminateInternal() failed to terminate the ADM");
  }
  shared_->set_audio_device(nullptr);
}

int32_t VoEBaseImpl::SetUpAudioProcessing(AudioProcessing* audioproc) {
  // A supplied object is used as given, but it is still switched off below, the same as a newly
  // created one.
  if (!audioproc) {
    // Nothing of the program's audio passes through the audio processing;
    // it exists switched off, the experimental gain control included.
    Config config;
    config.Set<ExperimentalAgc>(new ExperimentalAgc(false));
    audioproc = AudioProcessing::Create(config);
    if (!audioproc) {
      shared_->SetLastError(VE_NO_MEMORY, kTraceCritical, "Init() failed to create the AP module");
      return -1;
    }
  }
  shared_->set_audio_processing(audioproc);
  // && stops at the first component that fails; the components after it keep whatever state they
  // had.
  const bool ok = audioproc->high_pass_filter()->Enable(false) == AudioProcessing::kNoError &&
                  audioproc->echo_cancellation()->enable_drift_compensation(false) == AudioProcessing::kNoError &&
                  audioproc->echo_cancellation()->Enable(false) == AudioProcessing::kNoError &&
                  audioproc->echo_control_mobile()->Enable(false) == AudioProcessing::kNoError &&
                  audioproc->noise_suppression()->Enable(false) == AudioProcessing::kNoError &&
                  audioproc->gain_control()->Enable(false) == AudioProcessing::kNoError &&
                  audioproc->voice_detection()->Enable(false) == AudioProcessing::kNoError;
  if (!ok) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "Init() failed to switch the audio processing off");
    // On failure the shared pointer is cleared, so Processing() finds no object and the
    // VoEAudioProcessing calls answer not initialised.
    shared_->set_audio_processing(nullptr);
    return -1;
  }
  // Also switches off the device's own gain control; when Init gets here, SetUpAudioDeviceModule
  // has already stored the module.
  if (AudioDeviceModule* adm = shared_->audio_device()) {
    if (AudioDeviceGeneric* device = adm->GetAudioDevice()) device->SetAGC(false);
  }
  return 0;
}

AudioProcessing* VoEBaseImpl::audio_processing() {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  return shared_->audio_processing();
}

int VoEBaseImpl::Terminate() {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  return TerminateInternal();
}

int32_t VoEBaseImpl::TerminateInternal() {
  // Every channel the way DeleteChannel goes: its mixer input first, so the
  // render thread never pulls a destroyed channel.
  std::vector<int> ids;
  // The ids are copied out first, so no channel is destroyed while the list returned by the
  // manager is still being walked.
  for (const auto& channel : shared_->channel_manager().GetAllChannels()) ids.push_back(channel->ChannelId());
  for (int id : ids) {
    mixer_->RemoveInput(id);
    shared_->channel_manager().DestroyChannel(id);
  }
  // With every channel gone, the mixer's sending state is brought up to date before the device is
  // released.
  mixer_->RefreshSendingState();
  // The device goes first, then the process thread it was registered with; the engine is marked
  // uninitialised last, so Init can run again afterwards.
  ReleaseAudioDeviceModule();
  shared_->process_thread().Stop();
  shared_->set_audio_processing(nullptr);
  shared_->statistics().SetUnInitialized();
  return 0;
}

// Passing true makes the channel's audio join the mixer.
int VoEBaseImpl::CreateChannel(const Config& config) { return CreateChannelInternal(config, true); }

int VoEBaseImpl::CreateChannel() {
  Config defaults;
  return CreateChannelInternal(defaults, false);
}

int VoEBaseImpl::CreateChannelInternal(const Config& config, bool withMixerInput) {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  // Channels need an initialised engine; before Init or after Terminate this answers -1.
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  std::shared_ptr<voe::Channel> channel = shared_->channel_manager().CreateChannel(config);
  if (!channel) {
    shared_->SetLastError(VE_MAX_ACTIVE_CHANNELS_REACHED, kTraceError,
                          "CreateChannel() failed to allocate memory for channel");
    return -1;
  }
  const int id = channel->ChannelId();
  // The input is in the main mixdown before the channel is initialised (no
  // input while the mixer is terminated: then the channel is not heard).
  if (withMixerInput) mixer_->AddChannelInput(channel.get(), 1.0f);
  const char* failure = nullptr;
  // The observer is read at this point; one set later still reaches this channel through the loop
  // in SetChannelObserver.
  if (channel->SetEngineInformation(shared_->statistics(), channelObserverPtr_.load()) != 0) {
    failure = "CreateChannel() failed to associate engine and channel. Destroying channel.";
  } else if (channel->Init() != 0) {
    failure = "CreateChannel() failed to initialize channel. Destroying channel.";
  }
  if (failure) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, failure);
    // The mixer input is removed before the channel is destroyed, in the same order as
    // DeleteChannel.
    if (withMixerInput) mixer_->RemoveInput(id);
    channel.reset();  // the manager destroys it once nobody else holds it
    shared_->channel_manager().DestroyChannel(id);
    return -1;
  }
  // The id is the one the channel manager assigned; it keys both the channel and its mixer input.
  return id;
}

int VoEBaseImpl::DeleteChannel(int channel) {
  // The render thread stops pulling the channel before it goes.
  if (channel >= 0) mixer_->RemoveInput(channel);
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  // The manager answers false when no channel has this id.
  if (!shared_->channel_manager().DestroyChannel(channel)) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "DeleteChannel() failed to locate channel");
    return -1;
  }
  // The sound card keeps running: the session controller starts and stops
  // it, and local monitoring and backing tracks go on without peers.
  mixer_->RefreshSendingState();
  return 0;
}

// Callers hold the engine lock. Records either the not-initialised error or the given failure
// text, and returns null in both cases.
std::shared_ptr<voe::Channel> VoEBaseImpl::GetInitializedChannel(int channel, const char* failure) {
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return nullptr;
  }
  std::shared_ptr<voe::Channel> ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, failure);
  return ch;
}

int VoEBaseImpl::StartReceive(int channel) {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  std::shared_ptr<voe::Channel> ch = GetInitializedChannel(channel, "StartReceive() failed to locate channel");
  if (!ch) return -1;
  return ch->StartReceiving();
}

int VoEBaseImpl::StopReceive(int channel) {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  std::shared_ptr<voe::Channel> ch = GetInitializedChannel(channel, "StopReceive() failed to locate channel");
  if (!ch) return -1;
  return ch->StopReceiving();
}

int VoEBaseImpl::StartPlayout(int channel) {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  std::shared_ptr<voe::Channel> ch = GetInitializedChannel(channel, "StartPlayout() failed to locate channel");
  if (!ch) return -1;
  // A channel that is already playing answers 0 without touching the sound card.
  if (ch->Playing()) return 0;
  // The sound card starts playout first, then the channel; if the card fails, the channel is left
  // stopped.
  if (StartPlayout() != 0) {
    shared_->SetLastError(VE_CANNOT_START_PLAYOUT, kTraceError, "StartPlayout() failed to start playout");
    return -1;
  }
  return ch->StartPlayout();
}

int VoEBaseImpl::StopPlayout(int channel) {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  std::shared_ptr<voe::Channel> ch = GetInitializedChannel(channel, "StopPlayout() failed to locate channel");
  if (!ch) return -1;
  // Only the channel stops: the sound card plays on (monitoring, tracks).
  return ch->StopPlayout();
}

int VoEBaseImpl::StartSend(int channel) {
  Log(sev::Info, "VoEBaseImpl::StartSend() - Channel ID: " + std::to_string(channel), FILLOG);
  int result = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  std::shared_ptr<voe::Channel> ch = GetInitializedChannel(channel, "StartSend() failed to locate channel");
  if (!ch) return -1;
    // A channel that is already sending answers 0 here, and the early return skips the refresh
    // below.
    if (ch->Sending()) return 0;
    if (StartSend() != 0) {
      shared_->SetLastError(VE_CANNOT_START_RECORDING, kTraceError, "StartSend() failed to start recording");
      return -1;
    }
    // The channel's result becomes the answer, and the sending state is refreshed whether or not
    // it succeeded.
    result = ch->StartSend();
  }
  // The network sender buffers the very next captured block.
  mixer_->RefreshSendingState();
  return result;
}

int VoEBaseImpl::StopSend(int channel) {
  Log(sev::Info, "VoEBaseImpl::StopSend() - Channel ID: " + std::to_string(channel), FILLOG);
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  std::shared_ptr<voe::Channel> ch = GetInitializedChannel(channel, "StopSend() failed to locate channel");
  if (!ch) return -1;
    // A failure here is only logged; StopSend still answers 0 for any channel it finds.
    if (ch->StopSend() != 0) {
      Log(sev::Warning, "VoEBaseImpl::StopSend() - Failed to stop sending for channel " + std::to_string(channel),
          FILLOG);
    }
    StopSend();
  }
  // Runs after the lock is released, like the refresh in StartSend.
  mixer_->RefreshSendingState();
  return 0;
}

int32_t VoEBaseImpl::StartPlayout() {
  AudioDeviceModule* adm = shared_->audio_device();
  if (!adm) return -1;
  // A device that is already playing is not initialised again, so several channels share one
  // running playout.
  if (adm->Playing()) return 0;
  if (adm->InitPlayout() != 0) {
    WEBRTC_TRACE(kTraceError, kTraceVoice, VoEId(shared_->instance_id(), -1),
                 "StartPlayout() failed to initialize playout");
    return -1;
  }
  if (adm->StartPlayout() != 0) {
    WEBRTC_TRACE(kTraceError, kTraceVoice, VoEId(shared_->instance_id(), -1), "StartPlayout() failed to start playout");
    return -1;
  }
  return 0;
}

int32_t VoEBaseImpl::StartSend() {
  Log(sev::Info, "VoEBaseImpl::StartSend()", FILLOG);
  AudioDeviceModule* adm = shared_->audio_device();
  if (!adm) return -1;
  // Recording works the same way: the first channel that starts sending starts capture, and later
  // ones find it running.
  if (adm->Recording()) return 0;
  if (adm->InitRecording() != 0) {
    Log(sev::Error, "VoEBaseImpl::StartSend() - Failed to initialize recording", FILLOG);
    return -1;
  }
  if (adm->StartRecording() != 0) {
    Log(sev::Error, "VoEBaseImpl::StartSend() - Failed to start recording", FILLOG);
    return -1;
  }
  return 0;
}

int32_t VoEBaseImpl::StopSend() {
  Log(sev::Info, "VoEBaseImpl::StopSend()", FILLOG);
  // The sound card keeps recording: capture feeds monitoring, takes and
  // backing tracks when nobody sends.
  return 0;
}

int VoEBaseImpl::GetVersion(char version[1024]) {
  if (version == nullptr) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError);
    return -1;
  }
  // Writes at most 1024 bytes including the terminator, the size of the buffer the parameter
  // declares.
  std::snprintf(version, 1024, "VoiceEngine 4.1.0\nOpus-only codec database, legacy audio coding module (acm1)\n");
  return 0;
}

int VoEBaseImpl::LastError() { return shared_->statistics().LastError(); }

int VoEBaseImpl::SetNetEQPlayoutMode(int channel, NetEqModes mode) {
  // Takes no engine lock and does not check initialisation; only an unknown id fails here, and the
  // channel checks the mode.
  std::shared_ptr<voe::Channel> ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "SetNetEQPlayoutMode() failed to locate channel");
    return -1;
  }
  return ch->SetNetEQPlayoutMode(mode);
}

int VoEBaseImpl::GetNetEQPlayoutMode(int channel, NetEqModes& mode) {
  std::shared_ptr<voe::Channel> ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "GetNetEQPlayoutMode() failed to locate channel");
    return -1;
  }
  mode = ch->NetEQPlayoutMode();
  return 0;
}

// Null when no module is stored, that is, before a successful Init or after Terminate.
AudioDeviceGeneric* VoEBaseImpl::GetAudioDevice() {
  std::lock_guard<std::recursive_mutex> lock(shared_->crit_sec());
  AudioDeviceModule* adm = shared_->audio_device();
  return adm ? adm->GetAudioDevice() : nullptr;
}

int32_t VoEBaseImpl::RecordedDataIsAvailable(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                                             uint8_t nChannels, uint32_t samplesPerSec, uint32_t, int32_t,
                                             uint32_t, bool, uint32_t& newMicLevel) {
  // The mic level is always reported as 0.
  newMicLevel = 0;
  // While the mixer is not initialised, a block is dropped without being counted as refused.
  if (!mixer_->IsInitialized()) return 0;
  const auto* in = static_cast<const int16_t*>(audioSamples);
  if (in == nullptr || samplesPerSec != kMixerRate) {
    refusedCapture_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // nBytesPerSample counts the bytes of a whole frame: 4 for two 16-bit channels, 2 for one.
  if (nChannels == 2 && nBytesPerSample == 4) {
    mixer_->OnRecordedData(in, static_cast<int>(nSamples));
  } else if (nChannels == 1 && nBytesPerSample == 2) {
    int16_t* stereo = captureBuffer_.get();
    // Mono is widened by copying each sample to both sides, in chunks the conversion buffer can
    // hold: a block of kConversionFrames + 10 frames reaches the mixer as one full chunk and then
    // a chunk of 10.
    for (uint32_t done = 0; done < nSamples;) {
      const uint32_t n = std::min(nSamples - done, kConversionFrames);
      for (uint32_t i = 0; i < n; ++i) stereo[2 * i] = stereo[2 * i + 1] = in[done + i];
      mixer_->OnRecordedData(stereo, static_cast<int>(n));
      done += n;
    }
  } else {
    // Any other channel count or sample width is counted as refused; the function still answers 0.
    refusedCapture_.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

int32_t VoEBaseImpl::NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                                      uint32_t samplesPerSec, void* audioSamples, uint32_t& nSamplesOut) {
  nSamplesOut = 0;
  auto* out = static_cast<int16_t*>(audioSamples);
  const bool stereo = nChannels == 2 && nBytesPerSample == 4;
  const bool mono = nChannels == 1 && nBytesPerSample == 2;
  // Checked before anything else, so null, a wrong rate and an unknown format all raise the
  // refusal count and answer -1, with nSamplesOut left at 0.
  if (out == nullptr || samplesPerSec != kMixerRate || !(stereo || mono)) {
    // The device plays silence for a block the mixer cannot fill.
    refusedPlayout_.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  // The receive path drains its sockets just before the next such block.
  talk_base::NotePlayoutBlock(static_cast<int>(nSamples), static_cast<int>(samplesPerSec));
  // Read once per block, so every chunk of a mono block is either mixed or silent.
  const bool mixing = mixer_->IsInitialized();
  if (stereo) {
    if (mixing) {
      mixer_->PullPlayout(out, static_cast<int>(nSamples));
    } else {
      // A stereo frame takes four bytes, so nSamples * 4 clears the whole block.
      std::memset(out, 0, static_cast<size_t>(nSamples) * 4);
    }
  } else {
    int16_t* pulled = playBuffer_.get();
    for (uint32_t done = 0; done < nSamples;) {
      const uint32_t n = std::min(nSamples - done, kConversionFrames);
      if (mixing) {
        mixer_->PullPlayout(pulled, static_cast<int>(n));
      } else {
        // Silence is written into the chunk buffer so the downmix below yields zeros.
        std::memset(pulled, 0, static_cast<size_t>(n) * 4);
      }
      for (uint32_t i = 0; i < n; ++i) {
        // Left and right are added as int so the sum cannot overflow 16 bits, then halved with
        // truncation toward zero: left 1000 and right -3001 give -2001 / 2 = -1000.
        out[done + i] = static_cast<int16_t>((static_cast<int>(pulled[2 * i]) + pulled[2 * i + 1]) / 2);
      }
      done += n;
    }
  }
  // Once the checks pass, the whole requested block is always reported as delivered.
  nSamplesOut = nSamples;
  return 0;
}

void VoEBaseImpl::OnErrorIsReported(ErrorCode error) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  // Any error other than kRecordingError is reported as a playout error.
  const int errCode = error == kRecordingError ? VE_RUNTIME_REC_ERROR : VE_RUNTIME_PLAY_ERROR;
  WEBRTC_TRACE(kTraceWarning, kTraceVoice, VoEId(shared_->instance_id(), -1), "OnErrorIsReported() => %s",
               error == kRecordingError ? "VE_RUNTIME_REC_ERROR" : "VE_RUNTIME_PLAY_ERROR");
  // Channel -1 because device errors concern the engine as a whole; the call runs under the
  // callback lock, so the observer cannot be deregistered while it runs.
  if (voiceEngineObserverPtr_) voiceEngineObserverPtr_->CallbackOnError(-1, errCode);
}

void VoEBaseImpl::OnWarningIsReported(WarningCode warning) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  // Any warning other than kRecordingWarning is reported as a playout warning, and it reaches the
  // observer through the same CallbackOnError as errors.
  const int errCode = warning == kRecordingWarning ? VE_RUNTIME_REC_WARNING : VE_RUNTIME_PLAY_WARNING;
  WEBRTC_TRACE(kTraceWarning, kTraceVoice, VoEId(shared_->instance_id(), -1), "OnWarningIsReported() => %s",
               warning == kRecordingWarning ? "VE_RUNTIME_REC_WARNING" : "VE_RUNTIME_PLAY_WARNING");
  if (voiceEngineObserverPtr_) voiceEngineObserverPtr_->CallbackOnError(-1, errCode);
}

}  // namespace webrtc
