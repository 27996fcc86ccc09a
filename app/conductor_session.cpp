// The controller's session: the login, starting a session (peer-connection
// factory, sound card, mixer), leaving it, the signalling client's
// disconnect, dropping a peer on the page's request and the log report.
#include <chrono>

#include "app/conductor.h"
#include "audio_device/audio_device_generic.h"
#include "audio_engine/mixer.h"
#include "bridge/websocket_interface.h"
#include "common/log_files.h"
#include "common/logging.h"
#include "common/utilities.h"
#include "kit/invoke.h"
#include "platform/descriptors.h"
#include "session/webrtc_voe.h"

namespace quvo::app {

using quvo::logging::Error;
using quvo::logging::Info;
using quvo::logging::Log;
using quvo::logging::Warning;
using quvo::utilities::IntToString;

void Conductor::OnLoginDataAvailable(const std::string& host, int port, int userId, std::string sessionId) {
  Log(Info, "Conductor::OnLoginDataAvailable", FILLOG);
  ConnectToSignallingServer(host, port, userId, sessionId);
  quvo::logging::UpdateLockFile(sessionId, userId);
}

int Conductor::OnStartSession(int) {
  Log(Info, "Conductor::OnStartSession()", FILLOG);
  if (sessionState_.load() == kInSession) {
    if (webSocketInterface_) webSocketInterface_->SendConsoleLog("Already in session.\n");
    return quvo::bridge::kAlreadyInSession;
  }

  if (!peerConnectionFactory_) {
    // A factory that failed took the shared engine with it; the next start
    // works with a new one.
    if (factoryFailed_) SetVoeWrapper(cricket::GetSharedVoeWrapper());
    // Starts both threads and initialises the voice engine and its sound
    // card on the worker thread while this thread waits.
    peerConnectionFactory_ =
        webrtc::CreatePeerConnectionFactory(workerThread_.get(), signallingThread_.get(), nullptr, nullptr, nullptr);
    if (peerConnectionFactory_) {
      if (cricket::ChannelManager* manager = peerConnectionFactory_->channel_manager()) manager->SetObserver(this);
    }
  }
  if (!peerConnectionFactory_) {
    // The page hears of it (ADINIF reaches it as an error record), and the
    // session is not started: a new login tries again.
    Log(Error, "Conductor::OnStartSession() - webrtc::CreatePeerConnectionFactory() returned NULL", ADINIF);
    voeWrapper_.store(nullptr);
    factoryFailed_ = true;
    // Without connections there is no taking part: the others are not left
    // offering to a client that cannot answer.
    DisconnectFromSignallingServer();
    return quvo::bridge::kSessionNotStarted;  // the bridge is not in session either
  }

  if (webrtc::AudioDeviceGeneric* device = AudioDevice()) {
    SendDriverNamesToWebsocketInterface();
    SendChannelNamesToWebsocketInterface();
    device->SetObserver(this);
    if (quvo::mixer::Mixer* mixer = GetMixer()) mixer->Init();
    // A step that fails ends the sound card's start for this session: the
    // page hears that no sound card works (from the device, or from here
    // when the device did not say), and a driver switch, reset or new login
    // tries again.
    if (InitialiseDevice([device] { return device->Init(); })) {
      if (device->GetAudioLayer() != webrtc::kWindowsAsio) {
        device->SetRecordingDevice(static_cast<uint16_t>(0));
        device->SetPlayoutDevice(static_cast<uint16_t>(0));
      }
      // When both are initialised the device reports it, and playout and
      // recording start (OnAudioDeviceInitialized).
      if (InitialiseDevice([device] { return device->InitPlayout(); })) {
        InitialiseDevice([device] { return device->InitRecording(); });
      }
    }
    OnSetLocalMonitorVolume(0);
  } else if (quvo::mixer::Mixer* mixer = GetMixer()) {
    mixer->Init();
  }
  if (quvo::mixer::Mixer* mixer = GetMixer()) mixer->SetObserver(this);

  sessionState_.store(kInSession);
  return quvo::bridge::kSessionStarted;
}

void Conductor::OnLeaveSession() {
  Log(Info, "Conductor::OnLeaveSession()", FILLOG);
  sessionState_.store(kLeavingSession);
  // Nothing of the session that is left may run later: queued signalling
  // messages, renegotiation checks, retries and a pending device reset go.
  ClearSessionPosts();

  if (webrtc::AudioDeviceGeneric* device = AudioDevice()) {
    if (device->GetAudioLayer() != webrtc::kWindowsAsio) {
      device->StopPlayout();
      device->StopRecording();
    }
    device->Terminate();
  }
  if (quvo::mixer::Mixer* mixer = GetMixer()) mixer->Terminate();

  // Signed out, so that the server lists this participant no more and the
  // others hear of it at once (they get its "BYE").
  if (peerConnectionClient_->IsSignedIn()) {
    peerConnectionClient_->SignOut();
  } else {
    peerConnectionClient_->Close();
  }
  DeleteAllPeerConnections();
  // What the connections still posted on the signalling thread until they
  // were gone (a renegotiation check after an answer, a retry) goes too.
  ClearSignallingPosts();
  if (peerConnectionFactory_) {
    talk_base::Invoke(signallingThread_.get(), [this] { localStreams_.clear(); });
  } else {
    localStreams_.clear();
  }
  sessionState_.store(kNoSession);
  LeaveTracks();
}

void Conductor::OnDisconnected() {
  Log(Info, "Conductor::OnDisconnected()", FILLOG);
  ClearSignallingPosts();
  DeleteAllPeerConnections();
  ClearSignallingPosts();  // what the connections posted until they were gone
}

void Conductor::SignOutBeforeExit() {
  talk_base::Thread* thread = talk_base::Thread::Current();
  if (closing_.load() || !thread ||
      peerConnectionClient_->state() == quvo::signalling::PeerConnectionClient::NOT_CONNECTED) {
    return;
  }
  Log(Info, "Conductor::SignOutBeforeExit()", FILLOG);
  // Nothing more goes to the peers: the sign-out is the last request.
  ClearSignallingPosts();
  peerConnectionClient_->SignOut();
  // The window's close ended the loop; it runs on until the server has
  // confirmed the sign-out, for a short while at most.
  thread->Restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitSignOutLimitMs);
  while (peerConnectionClient_->state() != quvo::signalling::PeerConnectionClient::NOT_CONNECTED &&
         std::chrono::steady_clock::now() < deadline) {
    thread->ProcessMessages(10);
  }
  if (peerConnectionClient_->state() != quvo::signalling::PeerConnectionClient::NOT_CONNECTED) {
    Log(Warning, "Conductor::SignOutBeforeExit() - The signalling server did not confirm the sign-out in time",
        FILLOG);
  }
}

void Conductor::OnDisconnectFromPeer(int peerId) {
  Log(Info, "Conductor::OnDisconnectFromPeer() - Peer ID: " + IntToString(peerId), FILLOG);
  DisconnectFromPeer(peerId);
}

void Conductor::OnSendLogReport(std::string sessionId, int userId, std::string reason) {
  // The upload takes as long as the FTP server does: it runs on a thread of
  // its own, one report after another, while the page stays served.
  if (!reportThread_) {
    // A kit thread's wake-up descriptor that cannot be had ends the process.
    if (!quvo::platform::DescriptorsFree(quvo::platform::kHelperDescriptors)) {
      Log(Error, "Conductor::OnSendLogReport() - Too few file descriptors are free: the log report is not made",
          FILLOG);
      return;
    }
    reportThread_ = std::make_unique<talk_base::Thread>();
    reportThread_->SetName("LogReport");
    if (!reportThread_->Start()) {
      Log(Error, "Conductor::OnSendLogReport() - The report thread could not be started", FILLOG);
      reportThread_.reset();
      return;
    }
  }
  reportThread_->Post(this, SEND_LOG_REPORT, new LogReportData(std::move(sessionId), userId, std::move(reason)));
}

}  // namespace quvo::app
