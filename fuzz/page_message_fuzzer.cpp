// One message of the web page on the bridge's main protocol: a text command
// ("SIGSER:host:port", "VOLCHU:50,3", ...) or a JSON message, read as the
// service thread reads it, with an observer that takes every call. No server
// is started: replies are only queued.
#include <string>

#include "bridge/websocket_interface.h"
#include "fuzz/fuzz_support.h"

namespace {

class Observer : public quvo::bridge::WebSocketInterfaceObserver {
 public:
  int OnStartSession(int) override { return 0; }
  void OnLeaveSession() override {}
  void OnLoginDataAvailable(const std::string&, int, int, std::string) override {}
  void OnSetPeerVolume(int, int) override {}
  void OnSetLocalMonitorVolume(int) override {}
  void OnSoundcardChannelsSelected(int, int, int, int) override {}
  void OnShowDriverControlPanel() override {}
  void GetInputLevels(int&, int&) override {}
  void OnDriverSelected(int) override {}
  void OnDisconnectFromPeer(int) override {}
  void OnAddBackingTracks(int, quvo::bridge::BackingTrackMap tracks) override {
    for (const auto& [url, track] : tracks) quvo::fuzz::Check(track && track->clientUrl == url, "track under its URL");
  }
  void OnPlayTracks() override {}
  void OnStopTracks() override {}
  void OnRecordTrack() override {}
  void OnUploadTrack(std::string, int) override {}
  void OnSetTrackVolume(int, float) override {}
  void OnDeleteTake(int) override {}
  void OnTrackRemovedFromMix(int) override {}
  void OnSendLogReport(std::string, int, std::string) override {}
  void OnResetAudioDevice() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Observer observer;
  quvo::bridge::WebSocketInterface bridge;
  bridge.RegisterObserver(&observer);
  bridge.ReadQuvoMessage(std::string(reinterpret_cast<const char*>(data), size));
  std::string reply;
  while (bridge.PopQueuedMessage(&reply)) {
  }
  // "LOGSEV" sets the process-wide minimum; the next input starts afresh.
  quvo::logging::SetMinimumSeverity(quvo::logging::All);
  return 0;
}
