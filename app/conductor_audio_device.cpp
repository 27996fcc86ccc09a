// The controller's sound card, channels and volumes: driver and channel
// lists to the page, the device's reports, the page's driver, channel,
// control-panel and reset commands, which channel belongs to which peer,
// per-peer and monitor volumes, input levels and start-with-login.
#include <algorithm>

#include "app/conductor.h"
#include "audio_device/audio_device_generic.h"
#include "audio_engine/mixer.h"
#include "audio_engine/voe_volume_control.h"
#include "bridge/websocket_interface.h"
#include "common/logging.h"
#include "common/utilities.h"
#include "session/webrtc_voe.h"

namespace quvo::app {

using quvo::logging::Error;
using quvo::logging::Info;
using quvo::logging::Log;
using quvo::logging::Warning;
using quvo::utilities::IntToString;

int Conductor::ClampVolume(int volume) { return std::clamp(volume, 0, kMaxVolume); }

void Conductor::SendDriverNamesToWebsocketInterface() {
  Log(Info, "Conductor::SendDriverNamesToWebsocketInterface()", FILLOG);
  webrtc::AudioDeviceGeneric* device = AudioDevice();
  if (!device || !webSocketInterface_) return;
  if (std::vector<webrtc::DriverEntry>* drivers = device->GetAvailableDrivers()) {
    std::vector<webrtc::DriverEntry> copy = *drivers;
    webSocketInterface_->SendDriverNames(device->GetSelectedDriver(), copy);
    return;
  }
  // A device without a driver list: its playout devices, then its
  // recording devices, all available.
  std::vector<webrtc::DriverEntry> list;
  char name[webrtc::kAdmMaxDeviceNameSize];
  char guid[webrtc::kAdmMaxGuidSize];
  for (int16_t i = 0; i < device->PlayoutDevices(); ++i) {
    name[0] = '\0';
    device->PlayoutDeviceName(static_cast<uint16_t>(i), name, guid);
    name[sizeof(name) - 1] = '\0';
    list.push_back({name, true});
  }
  for (int16_t i = 0; i < device->RecordingDevices(); ++i) {
    name[0] = '\0';
    device->RecordingDeviceName(static_cast<uint16_t>(i), name, guid);
    name[sizeof(name) - 1] = '\0';
    list.push_back({name, true});
  }
  webSocketInterface_->SendDriverNames(0, list);
}

void Conductor::SendChannelNamesToWebsocketInterface() {
  Log(Info, "Conductor::SendChannelNamesToWebsocketInterface()", FILLOG);
  webrtc::AudioDeviceGeneric* device = AudioDevice();
  if (!device || !webSocketInterface_) return;
  std::map<int, std::string> inputs = device->GetChannelNames(true, false);
  std::map<int, std::string> outputs = device->GetChannelNames(false, true);
  webSocketInterface_->SendChannelNames(inputs, outputs);
}

void Conductor::OnAudioDeviceInitialized() {
  webrtc::AudioDeviceGeneric* device = AudioDevice();
  if (!device) return;
  // After the page was told that no sound card works, it hears of the
  // working one as of a fresh start, whatever brought it back.
  const bool afterFailure = audioDeviceFailed_.exchange(false);
  if (audioDeviceResetRequested_.exchange(false) && !afterFailure) {
    Log(Info, "Conductor::OnAudioDeviceInitialized() - Device is reset", AISRST);
  } else {
    Log(Info, "Conductor::OnAudioDeviceInitialized()", ADINIS);
    if (webSocketInterface_) webSocketInterface_->SendConsoleLog("Audio device was correctly initialized.");
  }
  // The driver or channel set may have changed.
  SendDriverNamesToWebsocketInterface();
  SendChannelNamesToWebsocketInterface();
  device->StartPlayout();
  device->StartRecording();
}

void Conductor::OnAudioDeviceInitializeFailed(int driverIndex) {
  // Any other index: the device goes on with the next usable driver.
  if (driverIndex == -1) {
    // An error record, so the page can tell the player; a later driver
    // switch, reset or login tries again.
    Log(Error, "Conductor::OnAudioDeviceInitializeFailed() - No working drivers/devices are available", ADINIF);
    audioDeviceFailed_.store(true);
    audioDeviceFailureReports_.fetch_add(1);
  }
}

bool Conductor::InitialiseDevice(const std::function<int32_t()>& operation) {
  const unsigned reportsBefore = audioDeviceFailureReports_.load();
  if (operation() == 0) return true;
  if (audioDeviceFailureReports_.load() == reportsBefore) OnAudioDeviceInitializeFailed(-1);
  return false;
}

void Conductor::OnSelectedChannelsNotConnected() {
  Log(Warning, "Conductor::OnSelectedChannelsNotConnected()", SCHNCN);
}

void Conductor::OnNoChannelsConnected(int) { Log(Warning, "Conductor::OnNoChannelsConnected()", SOCNCN); }

void Conductor::OnDriverSelected(int driverIndex) {
  Log(Info, "Conductor::OnDriverSelected()", FILLOG);
  if (!VoiceBase()) {
    Log(Warning, "Conductor::OnDriverSelected() - voeWrapper_ is NULL", FILLOG);
    return;
  }
  webrtc::AudioDeviceGeneric* device = AudioDevice();
  if (!device) return;
  if (device->GetSelectedDriver() == driverIndex) {
    Log(Info, "Conductor::OnDriverSelected() - Driver with ID " + IntToString(driverIndex) + " was already selected",
        FILLOG);
    return;
  }
  // At once: the new driver is reported as a fresh initialisation (ADINIS).
  device->SelectAsioDriver(driverIndex);
  InitialiseDevice([device] { return device->Reset(); });
}

void Conductor::OnSoundcardChannelsSelected(int a, int b, int c, int d) {
  Log(Info, "Conductor::OnSoundcardChannelsSelected()", FILLOG);
  if (!VoiceBase()) {
    Log(Warning, "Conductor::OnSoundcardChannelsSelected() - voeWrapper_ or voeWrapper_->base() is NULL", FILLOG);
    return;
  }
  if (webrtc::AudioDeviceGeneric* device = AudioDevice()) device->SetSoundCardChannels(a, b, c, d);
}

void Conductor::OnShowDriverControlPanel() {
  Log(Info, "Conductor::OnShowDriverControlPanel()", FILLOG);
  if (!VoiceBase()) {
    Log(Info, "Conductor::OnShowDriverControlPanel() - voeWrapper_ or voeWrapper_->base() is NULL", FILLOG);
    return;
  }
  if (webrtc::AudioDeviceGeneric* device = AudioDevice()) device->ShowControlPanel();
}

void Conductor::OnResetAudioDevice() {
  webrtc::AudioDeviceGeneric* device = AudioDevice();
  if (!device) return;
  if (device->GetAudioLayer() == webrtc::kWindowsAsio) {
    // The driver layer gets time to settle first. Requests while one waits
    // join it: one reset, not one per click.
    if (!audioDeviceResetPending_) {
      audioDeviceResetPending_ = true;
      if (talk_base::Thread* current = talk_base::Thread::Current())
        current->PostDelayed(kAudioDeviceResetDelayMs, this, RESET_AUDIO_DEVICE);
    } else {
      Log(Info, "Conductor::OnResetAudioDevice() - A reset is already pending", FILLOG);
    }
    audioDeviceResetRequested_.store(true);
  } else {
    // Marked first: this device resets at once, and reports its new
    // initialisation from inside the call.
    audioDeviceResetRequested_.store(true);
    InitialiseDevice([device] { return device->Reset(); });
  }
}

void Conductor::OnChannelInitialized(int channelId) {
  Log(Info, "Conductor::OnChannelInitialized() - Channel ID: " + IntToString(channelId), FILLOG);
}

void Conductor::OnChannelDeleted(int) {}

void Conductor::OnChannelStartSend(int channelId) {
  Log(Info, "Conductor::OnChannelStartSend() - Channel ID: " + IntToString(channelId), FILLOG);
  int peerId = GetPeerIdForChannel(channelId);
  if (peerId != -1 && webSocketInterface_) webSocketInterface_->SendPeerConnected(peerId);
}

void Conductor::OnChannelManagerChannelCreated(int channelId, int peerId) {
  SetPeerChannel(peerId, channelId);
  Log(Info,
      "Conductor::OnChannelManagerChannelCreated() - Peer ID " + IntToString(peerId) +
          " is associated with channel ID " + IntToString(channelId),
      FILLOG);
  OnSetPeerVolume(kInitialPeerVolume, peerId);
  if (webrtc::VoEBase* base = VoiceBase()) base->SetNetEQPlayoutMode(channelId, webrtc::kNetEqDefault);
}

void Conductor::OnSetPeerVolume(int volume, int peerId) {
  cricket::VoeWrapper* voe = voeWrapper_.load();
  if (!voe || !voe->volume()) return;
  int channel = GetChannelIdForPeer(peerId);
  if (channel == -1) return;  // no channel yet: it starts at the initial volume
  const float factor = static_cast<float>(ClampVolume(volume)) / static_cast<float>(kMaxVolume);
  voe->volume()->SetChannelOutputVolumeScaling(channel, factor);
  if (quvo::mixer::Mixer* mixer = GetMixer()) mixer->SetInputVolume(channel, factor);
}

void Conductor::OnSetLocalMonitorVolume(int volume) {
  quvo::mixer::Mixer* mixer = GetMixer();
  if (!mixer) return;
  mixer->SetLocalMonitorVolume(static_cast<float>(ClampVolume(volume)) / static_cast<float>(kMaxVolume));
}

void Conductor::GetInputLevels(int& first, int& second) {
  quvo::mixer::Mixer* mixer = GetMixer();
  // A card that stopped leaves its last level behind: the page was told
  // that none works, and its meters show none.
  first = second = !mixer ? -1 : audioDeviceFailed_.load() ? 0 : mixer->GetLocalInputLevel();
}

void Conductor::SetLaunchAtStartup(bool enable) {
  Log(Info, "Conductor::SetLaunchAtStartup()", FILLOG);
  quvo::utilities::SetAutostart(enable);
}

}  // namespace quvo::app
