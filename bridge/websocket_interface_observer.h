#pragma once
// What the web page asks of the client. Every call arrives on the bridge's
// service thread (the main thread of the program).
#include <string>

#include "bridge/backing_track.h"

namespace quvo::bridge {

// Results of WebSocketInterfaceObserver::OnStartSession.
inline constexpr int kSessionStarted = 0;
// Refused: a session runs already and goes on.
inline constexpr int kAlreadyInSession = -1;
// The session could not be started: none runs.
inline constexpr int kSessionNotStarted = -2;

class WebSocketInterfaceObserver {
 public:
  // Once per complete login, right after OnLoginDataAvailable. The argument is
  // always 0. The bridge is in session after it unless the result is
  // kSessionNotStarted.
  virtual int OnStartSession(int unused) = 0;
  // The page's main connection closed after its login was delivered.
  virtual void OnLeaveSession() = 0;
  virtual void OnLoginDataAvailable(const std::string& host, int port, int userId, std::string sessionId) = 0;
  virtual void OnSetPeerVolume(int volume, int peerId) = 0;         // "VOLCHU"
  virtual void OnSetLocalMonitorVolume(int volume) = 0;             // "VOLCHL"
  virtual void OnSoundcardChannelsSelected(int a, int b, int c, int d) = 0;  // "SETCHN"
  virtual void OnShowDriverControlPanel() = 0;                      // "CPANEL"
  // Asked every 100 ms while in a session; both values are preset to 0.
  virtual void GetInputLevels(int& first, int& second) = 0;
  virtual void OnDriverSelected(int driverIndex) = 0;               // "SETDVR"
  virtual void OnDisconnectFromPeer(int peerId) = 0;                // "CLSCON"
  virtual void OnAddBackingTracks(int songId, BackingTrackMap tracks) = 0;  // BTEXIN
  virtual void OnPlayTracks() = 0;                                  // BTDOPL
  virtual void OnStopTracks() = 0;                                  // BTDOST
  virtual void OnRecordTrack() = 0;                                 // BTDORE
  virtual void OnUploadTrack(std::string remoteFileName, int takeId) = 0;  // BTDOUP
  virtual void OnSetTrackVolume(int inputId, float volume) = 0;     // BTSTVL
  virtual void OnDeleteTake(int takeId) = 0;                        // BTDODT
  virtual void OnTrackRemovedFromMix(int clientInputId) = 0;        // TRCRFM
  virtual void OnSendLogReport(std::string sessionId, int userId, std::string reason) = 0;  // "LOGGER"
  virtual void OnResetAudioDevice() = 0;                            // ADORST

 protected:
  ~WebSocketInterfaceObserver() = default;
};

}  // namespace quvo::bridge
