// The controller's construction, message dispatch and shutdown.
#include "app/conductor.h"

#include "audio_device/audio_device_generic.h"
#include "audio_engine/mixer.h"
#include "bridge/websocket_interface.h"
#include "common/log_files.h"
#include "common/logging.h"
#include "common/secret_redaction.h"
#include "common/utilities.h"
#include "kit/invoke.h"
#include "session/webrtc_voe.h"
#include "transfer/ftp_transfer.h"

namespace quvo::app {

using quvo::logging::Debug;
using quvo::logging::Info;
using quvo::logging::Log;
using quvo::utilities::IntToString;

namespace {

template <class T>
T* DataAs(talk_base::Message* msg) {
  return dynamic_cast<T*>(msg->pdata.get());
}

}  // namespace

Conductor::Conductor(MainWindow* mainWnd, quvo::bridge::WebSocketInterface* webSocketInterface)
    : webSocketInterface_(webSocketInterface), mainWnd_(mainWnd) {
  signallingThread_ = std::make_unique<talk_base::Thread>();
  signallingThread_->SetName("signalling");
  workerThread_ = std::make_unique<talk_base::Thread>();
  workerThread_->SetName("worker");
  peerConnectionsLock_.reset(webrtc::RWLockWrapper::CreateRWLock());
  peerChannelsLock_.reset(webrtc::RWLockWrapper::CreateRWLock());
  transferLock_.reset(webrtc::RWLockWrapper::CreateRWLock());

  peerConnectionClient_ = std::make_unique<quvo::signalling::PeerConnectionClient>(signallingThread_.get());
  peerConnectionClient_->RegisterObserver(this);
  if (mainWnd_) {
    mainWnd_->RegisterObserver(this);
    mainWnd_->SetLaunchAtStartupChecked(quvo::utilities::IsAutostartEnabled());
  }
  if (webSocketInterface_) {
    webSocketInterface_->Start();  // a failure is logged by the bridge
    webSocketInterface_->RegisterObserver(this);
  }
  quvo::logging::SetLogObserver(webSocketInterface_);
}

Conductor::~Conductor() {
  Close();
  peerConnectionClient_.reset();
}

void Conductor::Close() {
  if (closing_.exchange(true)) return;
  Log(Info, "Conductor::Close()", FILLOG);

  // Nothing calls in from the page, the window or the signalling client any
  // more. A sign-out would need the main loop, which has ended: the
  // client's sockets are closed, and its retries and polls dropped.
  if (webSocketInterface_) {
    webSocketInterface_->RegisterObserver(nullptr);
    webSocketInterface_->Stop();
  }
  if (mainWnd_) mainWnd_->RegisterObserver(nullptr);
  peerConnectionClient_->RegisterObserver(nullptr);
  peerConnectionClient_->Close();
  pendingPeerMessages_.clear();
  if (talk_base::Thread* current = talk_base::Thread::Current()) current->Clear(this);
  // The offers after a sign-in may be under way on the signalling thread,
  // which serves the deletion below while the kit makes a connection: they
  // stop, so that no connection is made after it (and outlives the threads).
  ++signallingGeneration_;

  // The connections go on the signalling thread, with what is queued there.
  if (peerConnectionFactory_) {
    talk_base::Invoke(signallingThread_.get(), [this] {
      signallingThread_->Clear(this);
      DeleteAllPeerConnections();
      localStreams_.clear();
    });
  } else {
    DeleteAllPeerConnections();
  }

  // Jobs that report to this object end before it does.
  StopTransferJobs();
  if (reportThread_) reportThread_->Stop();

  // The voice engine forgets this observer; then the factory goes (and with
  // it the voice media engine, which owns the shared engine from the first
  // session on). The mixer's SetObserver returns only when no report of a
  // conversion or of the tracks' end is still under way here.
  if (webrtc::VoEBase* base = VoiceBase()) {
    base->RemoveChannelObserver();
    if (webrtc::AudioDeviceGeneric* device = base->GetAudioDevice()) device->SetObserver(nullptr);
    if (quvo::mixer::Mixer* mixer = base->GetMixer()) mixer->SetObserver(nullptr);
  }
  if (peerConnectionFactory_) {
    // The channel manager reads its observer on the signalling thread, also
    // after a wait for the worker thread in which this call may be served:
    // it is cleared there.
    talk_base::Invoke(signallingThread_.get(), [this] {
      if (cricket::ChannelManager* manager = peerConnectionFactory_->channel_manager()) manager->SetObserver(nullptr);
      peerConnectionFactory_ = nullptr;
    });
    voeWrapper_.store(nullptr);
  }
  signallingThread_->Stop();
  workerThread_->Stop();
  workerThread_->Clear(this);
  if (talk_base::Thread* current = talk_base::Thread::Current()) current->Clear(this);
}

void Conductor::SetVoeWrapper(cricket::VoeWrapper* voeWrapper) {
  voeWrapper_.store(voeWrapper);
  if (webrtc::VoEBase* base = VoiceBase()) base->SetChannelObserver(this);
}

webrtc::VoEBase* Conductor::VoiceBase() const {
  cricket::VoeWrapper* voe = voeWrapper_.load();
  return voe ? voe->base() : nullptr;
}

webrtc::AudioDeviceGeneric* Conductor::AudioDevice() const {
  webrtc::VoEBase* base = VoiceBase();
  return base ? base->GetAudioDevice() : nullptr;
}

quvo::mixer::Mixer* Conductor::GetMixer() const {
  webrtc::VoEBase* base = VoiceBase();
  return base ? base->GetMixer() : nullptr;
}

bool Conductor::OnSignallingThread() const { return signallingThread_->IsCurrent(); }

void Conductor::SendConsoleLine(const std::string& text) {
  if (webSocketInterface_) webSocketInterface_->SendConsoleLog(quvo::logging::RedactSecrets(text));
}

void Conductor::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case PEER_CONNECTION_CLOSED:
      Log(Info, "Conductor::OnMessage() - msg_id: PEER_CONNECTION_CLOSED", FILLOG);
      if (!mainWnd_ || !mainWnd_->IsWindow()) DisconnectFromSignallingServer();
      break;
    case SEND_MPAIR_TO_PEER:
      Log(Debug, "Conductor::OnMessage() - msg_id: SEND_MPAIR_TO_PEER", FILLOG);
      if (DataAs<PendingPeerMessage>(msg)) {
        QueuePeerMessage(std::unique_ptr<PendingPeerMessage>(static_cast<PendingPeerMessage*>(msg->pdata.release())));
      }
      break;
    case PEER_CONNECTION_ERROR:
      Log(Info, "Conductor::OnMessage() - msg_id: PEER_CONNECTION_ERROR", FILLOG);
      break;
    case NEW_STREAM_ADDED:
      Log(Info, "Conductor::OnMessage() - msg_id: NEW_STREAM_ADDED", FILLOG);
      break;  // the message's reference on the stream goes with its data
    case STREAM_REMOVED:
      Log(Info, "Conductor::OnMessage() - msg_id: STREAM_REMOVED", FILLOG);
      break;
    case RENEGOTIATE_WITH_PEER:
      if (auto* data = DataAs<PeerConnectionData>(msg)) {
        RenegotiateWithPeerIfNecessary(data->peerId, data->connection.get());
      }
      break;
    case DELETE_PEER_CONNECTION:
      if (auto* data = DataAs<MessageDataPeerId>(msg)) DeletePeerConnection(data->peerId);
      break;
    case SIGNED_IN_TO_SIGNALLING_SERVER:
      if (auto* data = DataAs<AnnouncedPeersData>(msg)) ConnectToAnnouncedPeers(data->peerIds, data->generation);
      break;
    case RESET_AUDIO_DEVICE:
      audioDeviceResetPending_ = false;
      if (webrtc::AudioDeviceGeneric* device = AudioDevice()) {
        InitialiseDevice([device] { return device->Reset(); });
      }
      break;
    case RETRY_CONNECT_TO_PEER:
      if (auto* data = DataAs<MessageDataPeerId>(msg)) RetryConnectToPeer(data->peerId);
      break;
    case DELETE_DISCONNECTED_PEER:
      if (auto* data = DataAs<DisconnectedPeerData>(msg)) DeleteDisconnectedPeer(data->peerId, data->connection.get());
      break;
    case CONNECT_TIME_LIMIT:
      if (auto* data = DataAs<ConnectAttemptData>(msg)) OnConnectTimeLimit(data->peerId, data->attempt);
      break;
    case SEND_LOG_REPORT:
      if (auto* data = DataAs<LogReportData>(msg)) {
        bool sent = quvo::logging::SendLogReport(data->sessionId, data->userId, data->reason);
        Log(Info, std::string("Conductor::OnSendLogReport() - The log report was ") + (sent ? "" : "not ") + "sent",
            FILLOG);
      }
      break;
    default:
      break;
  }
}

void Conductor::UIThreadCallback(int msgId, std::unique_ptr<talk_base::MessageData> data) {
  if (closing_.load()) return;
  switch (msgId) {
    case PEER_CONNECTION_CLOSED:
      Log(Info, "Conductor::UIThreadCallback() - msg_id: PEER_CONNECTION_CLOSED", FILLOG);
      if (!mainWnd_ || !mainWnd_->IsWindow()) DisconnectFromSignallingServer();
      break;
    case SEND_MPAIR_TO_PEER: {
      Log(Debug, "Conductor::UIThreadCallback() - msg_id: SEND_MPAIR_TO_PEER", FILLOG);
      if (dynamic_cast<PendingPeerMessage*>(data.get())) {
        QueuePeerMessage(std::unique_ptr<PendingPeerMessage>(static_cast<PendingPeerMessage*>(data.release())));
      }
      break;
    }
    case PEER_CONNECTION_ERROR:
      Log(Info, "Conductor::UIThreadCallback() - msg_id: PEER_CONNECTION_ERROR", FILLOG);
      break;
    case NEW_STREAM_ADDED:
      Log(Info, "Conductor::UIThreadCallback() - msg_id: NEW_STREAM_ADDED", FILLOG);
      break;  // the stream's reference goes with data
    case STREAM_REMOVED:
      Log(Info, "Conductor::UIThreadCallback() - msg_id: STREAM_REMOVED", FILLOG);
      break;
    default:
      break;
  }
}

void Conductor::OnMainWndClose() { Log(Info, "Conductor::OnMainWndClose()", FILLOG); }

void Conductor::KeepTransferJob(std::unique_ptr<quvo::utilities::FtpTransferJob> job) {
  std::vector<std::unique_ptr<quvo::utilities::FtpTransferJob>> finished;
  {
    std::lock_guard<std::mutex> lock(transferJobsLock_);
    for (auto it = transferJobs_.begin(); it != transferJobs_.end();) {
      if ((*it)->finished()) {
        finished.push_back(std::move(*it));
        it = transferJobs_.erase(it);
      } else {
        ++it;
      }
    }
    if (job) transferJobs_.push_back(std::move(job));
  }
  // Joined outside the lock: a job's report may be waiting for it.
}

void Conductor::StopTransferJobs() {
  std::vector<std::unique_ptr<quvo::utilities::FtpTransferJob>> jobs;
  {
    std::lock_guard<std::mutex> lock(transferJobsLock_);
    jobs.swap(transferJobs_);
  }
  for (auto& job : jobs) job->Stop();
  // Jobs dropped from inside their own reports are joined too.
  quvo::utilities::JoinDroppedTransferJobs();
}

}  // namespace quvo::app
