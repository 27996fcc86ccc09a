// The controller's peer connections: creation, offers, renegotiation,
// deletion, the connection events and the peer-to-connection and
// peer-to-channel maps.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/conductor.h"
#include "app/peer_messages.h"
#include "bridge/websocket_interface.h"
#include "common/logging.h"
#include "common/utilities.h"
#include "kit/invoke.h"
#include "kit/ssl_adapter.h"
#include "platform/settings.h"

namespace quvo::app {

using quvo::logging::Error;
using quvo::logging::Info;
using quvo::logging::Log;
using quvo::logging::Warning;
using quvo::utilities::IntToString;
using webrtc::PeerConnectionInterface;

std::string GetEnvVarOrDefault(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

std::string GetPeerConnectionString() { return GetEnvVarOrDefault("WEBRTC_CONNECT", kDefaultIceServerUri); }

namespace {

const char* SignalingStateName(PeerConnectionInterface::SignalingState state) {
  switch (state) {
    case PeerConnectionInterface::kStable: return "stable.";
    case PeerConnectionInterface::kHaveLocalOffer: return "local offer.";
    case PeerConnectionInterface::kHaveLocalPrAnswer: return "local pr answer.";
    case PeerConnectionInterface::kHaveRemoteOffer: return "remote offer.";
    case PeerConnectionInterface::kHaveRemotePrAnswer: return "remote pr answer.";
    case PeerConnectionInterface::kClosed: return "closed.";
  }
  return "";
}

const char* SignalingStateWord(PeerConnectionInterface::SignalingState state) {
  switch (state) {
    case PeerConnectionInterface::kStable: return "Stable.";
    case PeerConnectionInterface::kHaveLocalOffer: return "HaveLocalOffer.";
    case PeerConnectionInterface::kHaveLocalPrAnswer: return "HaveLocalPrAnswer.";
    case PeerConnectionInterface::kHaveRemoteOffer: return "HaveRemoteOffer.";
    case PeerConnectionInterface::kHaveRemotePrAnswer: return "HaveRemotePrAnswer.";
    case PeerConnectionInterface::kClosed: return "closed.";
  }
  return "";
}

const char* IceStateName(PeerConnectionInterface::IceState state) {
  switch (state) {
    case PeerConnectionInterface::kIceNew: return "new.";
    case PeerConnectionInterface::kIceGathering: return "gathering.";
    case PeerConnectionInterface::kIceWaiting: return "waiting.";
    case PeerConnectionInterface::kIceChecking: return "checking.";
    case PeerConnectionInterface::kIceConnected: return "connected.";
    case PeerConnectionInterface::kIceCompleted: return "completed.";
    case PeerConnectionInterface::kIceFailed: return "failed.";
    case PeerConnectionInterface::kIceClosed: return "closed.";
  }
  return "";
}

const char* IceConnectionStateName(PeerConnectionInterface::IceConnectionState state) {
  switch (state) {
    case PeerConnectionInterface::kIceConnectionNew: return "new.";
    case PeerConnectionInterface::kIceConnectionChecking: return "checking.";
    case PeerConnectionInterface::kIceConnectionConnected: return "connected.";
    case PeerConnectionInterface::kIceConnectionCompleted: return "completed.";
    case PeerConnectionInterface::kIceConnectionFailed: return "failed.";
    case PeerConnectionInterface::kIceConnectionDisconnected: return "disconnected.";
    case PeerConnectionInterface::kIceConnectionClosed: return "closed.";
  }
  return "";
}

const char* IceGatheringStateName(PeerConnectionInterface::IceGatheringState state) {
  switch (state) {
    case PeerConnectionInterface::kIceGatheringNew: return "new.";
    case PeerConnectionInterface::kIceGatheringGathering: return "gathering.";
    case PeerConnectionInterface::kIceGatheringComplete: return "complete.";
  }
  return "";
}

}  // namespace

// ---- Maps ----

void Conductor::AddPeerConnection(talk_base::scoped_refptr<PeerConnectionInterface> connection) {
  AddPeerConnection(std::move(connection), nullptr);
}

void Conductor::AddPeerConnection(talk_base::scoped_refptr<PeerConnectionInterface> connection,
                                  SinglePeerConnectionObserver* observer) {
  if (!connection) return;
  const int peerId = connection->GetPeerId();
  // A connection replaced for the same peer is closed first: its transport
  // and voice channel go, and its late events no longer reach this object.
  talk_base::scoped_refptr<PeerConnectionInterface> old = TakePeerConnection(peerId);
  if (old && old.get() != connection.get()) old->Close();
  webrtc::WriteLockScoped lock(*peerConnectionsLock_);
  peerConnections_[peerId] = connection;
  if (observer) peerObservers_[peerId] = observer;
}

talk_base::scoped_refptr<PeerConnectionInterface> Conductor::TakePeerConnection(int peerId,
                                                                               PeerConnectionInterface* only) {
  talk_base::scoped_refptr<PeerConnectionInterface> taken;
  webrtc::WriteLockScoped lock(*peerConnectionsLock_);
  auto it = peerConnections_.find(peerId);
  if (it == peerConnections_.end() || (only && it->second.get() != only)) return nullptr;
  taken = std::move(it->second);
  peerConnections_.erase(it);
  auto observer = peerObservers_.find(peerId);
  if (observer != peerObservers_.end()) {
    observer->second->Detach();
    peerObservers_.erase(observer);
  }
  return taken;  // the caller drops it outside the lock
}

size_t Conductor::PeerConnectionsMade() {
  webrtc::ReadLockScoped lock(*peerConnectionsLock_);
  return connectionObservers_.size();
}

talk_base::scoped_refptr<PeerConnectionInterface> Conductor::GetPeerConnection(int peerId) {
  webrtc::ReadLockScoped lock(*peerConnectionsLock_);
  auto it = peerConnections_.find(peerId);
  return it == peerConnections_.end() ? nullptr : it->second;
}

std::vector<int> Conductor::GetPeerIds() {
  webrtc::ReadLockScoped lock(*peerConnectionsLock_);
  std::vector<int> ids;
  for (const auto& entry : peerConnections_) ids.push_back(entry.first);
  return ids;
}

void Conductor::SetPeerChannel(int peerId, int channelId) {
  webrtc::WriteLockScoped lock(*peerChannelsLock_);
  // A channel id the engine hands out again belongs to the new peer only.
  for (auto it = peerChannels_.begin(); it != peerChannels_.end();) {
    it = it->second == channelId && it->first != peerId ? peerChannels_.erase(it) : std::next(it);
  }
  peerChannels_[peerId] = channelId;
}

int Conductor::GetChannelIdForPeer(int peerId) {
  webrtc::ReadLockScoped lock(*peerChannelsLock_);
  auto it = peerChannels_.find(peerId);
  return it == peerChannels_.end() ? -1 : it->second;
}

int Conductor::GetPeerIdForChannel(int channelId) {
  webrtc::ReadLockScoped lock(*peerChannelsLock_);
  for (const auto& [peerId, channel] : peerChannels_)
    if (channel == channelId) return peerId;
  return -1;
}

// ---- Connections ----

bool Conductor::InitializePeerConnection(int peerId) {
  if (!peerConnectionFactory_) {
    Log(Error, "Conductor::InitializePeerConnection() - PeerConnectionFactory was not initialized.", FILLOG);
    DeletePeerConnection(peerId);
    return false;
  }
  // Connections are made on the signalling thread only, so the ICE server
  // list and the local streams need no lock of their own.
  if (!OnSignallingThread()) {
    return talk_base::Invoke(signallingThread_.get(), [&] { return InitializePeerConnection(peerId); });
  }
  // Connections are made on this thread only; one being made (this thread
  // serves other calls while the kit builds it) counts too. A peer's
  // connection replaced by a new one does not count twice.
  if (!GetPeerConnection(peerId) && GetPeerIds().size() + peersBeingConnected_.size() >= kMaxPeerConnections) {
    Log(Warning,
        "Conductor::InitializePeerConnection() - Peer ID: " + IntToString(peerId) + ", refused: the session has " +
            IntToString(static_cast<int>(kMaxPeerConnections)) + " peer connections, its most",
        FILLOG);
    return false;
  }
  // Marked while it is made (see RunBetweenConnectionsMade).
  peersBeingConnected_.insert(peerId);
  struct Unmark {
    std::multiset<int>& peers;
    int peerId;
    ~Unmark() { peers.erase(peers.find(peerId)); }
  } unmark{peersBeingConnected_, peerId};
  if (iceServers_.empty()) {
    iceServer_.uri = GetPeerConnectionString();
    iceServers_.push_back(iceServer_);
    std::string addresses = quvo::platform::Settings::Load().GetOr(kIceLocalAddressesSetting, "");
    std::vector<std::string> list;
    for (size_t start = 0; start < addresses.size();) {
      size_t comma = std::min(addresses.find(',', start), addresses.size());
      std::string item = addresses.substr(start, comma - start);
      item.erase(0, item.find_first_not_of(" \t"));
      item.erase(item.find_last_not_of(" \t") + 1);
      if (!item.empty()) list.push_back(item);
      start = comma + 1;
    }
    if (!list.empty()) portAllocatorFactory_ = webrtc::CreateDefaultPortAllocatorFactory(list, true);
  }
  if (GetPeerIds().empty()) {
    if (!talk_base::InitializeSSL() || !talk_base::InitializeSSLThread()) {
      Log(Error, "Conductor::InitializePeerConnection() - Peer ID: " + IntToString(peerId) + ", Failed to initialize SSL",
          FILLOG);
    }
  }
  webrtc::FakeConstraints constraints;
  constraints.AddOptional(webrtc::MediaConstraintsInterface::kEnableDtlsSrtp, "true");

  SinglePeerConnectionObserver* observer = nullptr;
  {
    webrtc::WriteLockScoped lock(*peerConnectionsLock_);
    connectionObservers_.push_back(std::make_unique<SinglePeerConnectionObserver>(peerId, this));
    observer = connectionObservers_.back().get();
  }
  const uint64_t clearings = connectionClearings_.load();
  talk_base::scoped_refptr<PeerConnectionInterface> connection =
      peerConnectionFactory_->CreatePeerConnection(peerId, iceServers_, &constraints, portAllocatorFactory_.get(),
                                                   nullptr, observer);
  if (connection && connectionClearings_.load() != clearings) {
    // The session's connections were deleted while the kit made this one
    // (a leave or a disconnect): it must not live on into the next session.
    Log(Warning,
        "Conductor::InitializePeerConnection() - Peer ID: " + IntToString(peerId) +
            ", closed: the session it was made for was left while it was made",
        FILLOG);
    observer->Detach();
    connection->Close();
    return false;
  }
  if (connection) AddPeerConnection(connection, observer);

  // The new connection, not whatever the map holds: a connection this one
  // was to replace (closed already) must not pass for it.
  if (!connection || !GetPeerConnection(peerId)) {
    Log(Error, "Conductor::InitializePeerConnection() - PeerConnectionInterface::Get() failed.", FILLOG);
    DeletePeerConnection(peerId);
    return false;
  }
  AddStreams(peerId);
  if (!GetPeerConnection(peerId)) return false;
  ArmConnectTimeLimit(peerId);
  return true;
}

void Conductor::AddStreams(int peerId) {
  if (!peerConnectionFactory_) return;
  MyAudioConstraints audioConstraints;
  talk_base::scoped_refptr<webrtc::AudioSourceInterface> source =
      peerConnectionFactory_->CreateAudioSource(&audioConstraints);
  talk_base::scoped_refptr<webrtc::AudioTrackInterface> track =
      peerConnectionFactory_->CreateAudioTrack("audio_label", source.get());
  talk_base::scoped_refptr<webrtc::MediaStreamInterface> stream =
      peerConnectionFactory_->CreateLocalMediaStream("stream_label");
  stream->AddTrack(track.get());

  if (talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId)) {
    if (!connection->AddStream(stream.get(), nullptr)) {
      Log(Error, "Conductor::AddStreams() - Adding stream to PeerConnection with ID " + IntToString(peerId) + " failed",
          FILLOG);
    }
  }
  localStreams_.emplace(stream->label(), stream);
}

void Conductor::ConnectToPeer(int peerId) {
  Log(Info, "Conductor::ConnectToPeer() - Peer ID: " + IntToString(peerId), FILLOG);
  if (!InitializePeerConnection(peerId)) {
    Log(Warning, "Conductor::ConnectToPeer() - InitializePeerConnection() failed", FILLOG);
    return;
  }
  if (talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId)) {
    MyOfferConstraints offerConstraints;
    connection->CreateOffer(SinglePeerCreateSdpObserver::Create(peerId, connection.get(), this).get(),
                            &offerConstraints);
  } else {
    Log(Warning,
        "Conductor::ConnectToPeer() - Connection with peer " + IntToString(peerId) + " was not correctly initialized",
        FILLOG);
  }
}

void Conductor::DeletePeerConnection(int peerId) {
  if (!OnSignallingThread()) {
    Log(Info,
        "Conductor::DeletePeerConnection() - Peer ID: " + IntToString(peerId) +
            ", function was not called by the signaling thread, it will therefore be called from the signaling "
            "thread",
        FILLOG);
    signallingThread_->Send(this, DELETE_PEER_CONNECTION, new MessageDataPeerId(peerId));
    return;
  }
  Log(Info, "Conductor::DeletePeerConnection() - Peer ID: " + IntToString(peerId), FILLOG);
  talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId);
  if (connection) connection->Close();
  connection = TakePeerConnection(peerId, connection.get());
  {
    // The peer's voice channel went with the connection.
    webrtc::WriteLockScoped lock(*peerChannelsLock_);
    peerChannels_.erase(peerId);
  }
  connection = nullptr;  // outside the locks
}

void Conductor::DeleteAllPeerConnections() {
  if (peerConnectionFactory_ && !OnSignallingThread()) {
    talk_base::Invoke(signallingThread_.get(), [this] { DeleteAllPeerConnections(); });
    return;
  }
  Log(Info, "Conductor::DeleteAllPeerConnections()", FILLOG);
  ++connectionClearings_;
  for (int peerId : GetPeerIds()) {
    if (talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId)) connection->Close();
  }
  std::map<int, talk_base::scoped_refptr<PeerConnectionInterface>> connections;
  {
    webrtc::WriteLockScoped lock(*peerConnectionsLock_);
    connections.swap(peerConnections_);
    for (auto& [peerId, observer] : peerObservers_) observer->Detach();
    peerObservers_.clear();
    connectAttempts_.clear();
  }
  {
    webrtc::WriteLockScoped lock(*peerChannelsLock_);
    peerChannels_.clear();
  }
  createSdpFailures_.clear();
  connections.clear();  // outside the locks
  talk_base::CleanupSSL();
}

void Conductor::DisconnectFromPeer(int peerId) {
  Log(Info, "Conductor::DisconnectFromPeer() - Peer ID: " + IntToString(peerId), FILLOG);
  EndConnectAttempt(peerId);
  if (GetPeerConnection(peerId)) DeletePeerConnection(peerId);
}

void Conductor::DeleteDisconnectedPeer(int peerId, PeerConnectionInterface* connection) {
  if (GetPeerConnection(peerId).get() != connection) return;  // replaced meanwhile: the new one stays
  DisconnectFromPeer(peerId);
}

bool Conductor::RunBetweenConnectionsMade(int peerId, const std::function<bool()>& fn) {
  enum Outcome { kStopped, kTrue, kFalse, kBeingMade };
  for (;;) {
    const Outcome outcome = talk_base::Invoke(signallingThread_.get(), [&] {
      if (peersBeingConnected_.count(peerId)) return kBeingMade;
      return fn() ? kTrue : kFalse;
    });
    if (outcome != kBeingMade) return outcome == kTrue;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Conductor::EnsurePeerConnection(int peerId) {
  if (peerConnectionFactory_ && !OnSignallingThread()) {
    return RunBetweenConnectionsMade(peerId, [&] { return EnsurePeerConnection(peerId); });
  }
  return GetPeerConnection(peerId) != nullptr || InitializePeerConnection(peerId);
}

void Conductor::ReplaceSpentPeerConnection(int peerId) {
  if (peerConnectionFactory_ && !OnSignallingThread()) {
    RunBetweenConnectionsMade(peerId, [&] {
      ReplaceSpentPeerConnection(peerId);
      return true;
    });
    return;
  }
  talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId);
  if (!connection) return;
  // A connection that has finished gathering, or that was negotiated
  // already, cannot take a new offer (ICE is not restarted within a
  // connection): it is closed and replaced by a fresh one with a fresh local
  // stream. Gathering alone does not tell: it completes only once every STUN
  // server answered or timed out.
  if (connection->ice_gathering_state() == PeerConnectionInterface::kIceGatheringComplete ||
      connection->remote_description() != nullptr) {
    connection->Close();
    connection = nullptr;
    InitializePeerConnection(peerId);
  }
}

void Conductor::RenegotiateWithPeerIfNecessary(int peerId, PeerConnectionInterface* armedFor) {
  talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId);
  if (!connection) {
    Log(Warning, "Conductor::RenegotiateWithPeerIfNecessary() - There is no connection for peer " + IntToString(peerId),
        FILLOG);
    return;
  }
  if (connection.get() != armedFor) {
    // The peer has a newer connection (it came back, or offered anew): that
    // one has a check of its own when it needs one.
    Log(Info,
        "Conductor::RenegotiateWithPeerIfNecessary() - The connection with peer " + IntToString(peerId) +
            " that was checked has been replaced",
        FILLOG);
    return;
  }
  const PeerConnectionInterface::IceConnectionState state = connection->ice_connection_state();
  // Connected and completed both carry media: neither is torn down.
  if (state == PeerConnectionInterface::kIceConnectionConnected ||
      state == PeerConnectionInterface::kIceConnectionCompleted) {
    Log(Warning,
        "Conductor::RenegotiateWithPeerIfNecessary() - Renegotiation with peer " + IntToString(peerId) +
            " is not necessary, already connected",
        FILLOG);
    return;
  }
  Log(Warning,
      "Conductor::RenegotiateWithPeerIfNecessary() - Renegotiation with peer " + IntToString(peerId) +
          " is necessary",
      FILLOG);
  connection = nullptr;
  DeletePeerConnection(peerId);
  ConnectToPeer(peerId);
}

void Conductor::RetryConnectToPeer(int peerId) {
  if (closing_.load() || sessionState_.load() != kInSession) return;
  if (GetPeerConnection(peerId)) {
    // The peer offered meanwhile: its connection stays.
    Log(Info, "Conductor::RetryConnectToPeer() - Peer ID: " + IntToString(peerId) + " has a connection again",
        FILLOG);
    return;
  }
  ConnectToPeer(peerId);
}

void Conductor::OnCreateSdpSuccess(int peerId, PeerConnectionInterface* madeFor,
                                   webrtc::SessionDescriptionInterface* desc) {
  std::unique_ptr<webrtc::SessionDescriptionInterface> description(desc);
  const std::string type = description->type();
  const std::string text = "Conductor::OnCreateSdpSuccess() - Type: " + type + ", Peer ID: " + IntToString(peerId);
  Log(Info, text, FILLOG);
  SendConsoleLine(text);

  talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId);
  if (!connection) {
    Log(Warning,
        "Conductor::OnCreateSdpSuccess() - Peer connection with ID " + IntToString(peerId) + " does not exist",
        FILLOG);
    return;
  }
  if (connection.get() != madeFor) {
    // Made for a connection replaced since: the peer's new connection makes
    // its own, and this one must not be applied to it or sent.
    Log(Warning,
        "Conductor::OnCreateSdpSuccess() - Peer ID: " + IntToString(peerId) +
            ", dropped: the connection it was made for is no longer the peer's",
        FILLOG);
    return;
  }
  std::string sdp;
  description->ToString(&sdp);
  if (!connection->SetLocalDescription(DummySetSessionDescriptionObserver::Create().get(), description.release())) {
    Log(Warning,
        "Conductor::OnCreateSdpSuccess() - PeerConnection::SetLocalDescription returned 'false' (Peer ID: " +
            IntToString(peerId) + ")",
        FILLOG);
    return;
  }
  SendMessageToPeer(peerId, SessionDescriptionMessage(type, sdp));
  if (type == webrtc::SessionDescriptionInterface::kAnswer) {
    signallingThread_->PostDelayed(kRenegotiationDelayMs, this, RENEGOTIATE_WITH_PEER,
                                   new PeerConnectionData(peerId, connection.get()));
  }
}

void Conductor::OnCreateSdpFailure(int peerId, PeerConnectionInterface* madeFor, const std::string& type,
                                   const std::string& error) {
  if (GetPeerConnection(peerId).get() != madeFor) {
    // The connection that failed has gone already; the peer's new one stays.
    Log(Warning,
        "Conductor::OnCreateSdpFailure() - Peer ID: " + IntToString(peerId) +
            ", dropped: the connection it was made for is no longer the peer's (type: " + type +
            ", error message : " + error + ")",
        FILLOG);
    return;
  }
  Log(Warning,
      "Conductor::OnCreateSdpFailure() - Type: " + type + ", Peer ID: " + IntToString(peerId) +
          ", trying to renegotiate (error message : " + error + ")",
      FILLOG);
  DeletePeerConnection(peerId);
  // A description that keeps failing is not tried again and again at once:
  // a few times, each after a pause.
  int failures = ++createSdpFailures_[peerId];
  if (failures > kMaxCreateSdpRetries) {
    createSdpFailures_.erase(peerId);
    const std::string text = "Conductor::OnCreateSdpFailure() - Peer ID: " + IntToString(peerId) + ", giving up after " +
                             IntToString(failures) + " failed attempts";
    Log(Error, text, FILLOG);
    SendConsoleLine(text);
    return;
  }
  signallingThread_->PostDelayed(kCreateSdpRetryDelayMs, this, RETRY_CONNECT_TO_PEER, new MessageDataPeerId(peerId));
}

// ---- Connection events (signalling thread) ----

void Conductor::OnError(int peerId) {
  Log(Error, "Conductor::OnError() - Peer ID: " + IntToString(peerId), FILLOG);
  if (mainWnd_) mainWnd_->QueueUIThreadCallback(PEER_CONNECTION_ERROR, nullptr);
}

void Conductor::OnAddStream(int peerId, webrtc::MediaStreamInterface* stream) {
  Log(Info, "Conductor::OnAddStream() - Stream label: " + (stream ? stream->label() : std::string()), FILLOG);
  if (mainWnd_ && stream) mainWnd_->QueueUIThreadCallback(NEW_STREAM_ADDED, std::make_unique<StreamMessageData>(stream));
}

void Conductor::OnRemoveStream(int peerId, webrtc::MediaStreamInterface*) {
  Log(Info, "Conductor::OnRemoveStream() - Peer ID: " + IntToString(peerId), FILLOG);
}

void Conductor::OnDataChannel(int peerId, webrtc::DataChannelInterface*) {
  Log(Info, "Conductor::OnDataChannel() - Peer ID: " + IntToString(peerId), FILLOG);
}

void Conductor::OnIceComplete(int peerId) {
  Log(Info, "Conductor::OnIceComplete() - Peer ID: " + IntToString(peerId), FILLOG);
}

void Conductor::OnRenegotiationNeeded(int peerId) {
  const std::string text = "Conductor::OnRenegotiationNeeded() - Peer ID: " + IntToString(peerId);
  Log(Info, text, FILLOG);
  SendConsoleLine(text);
}

void Conductor::OnSignalingChange(int peerId, PeerConnectionInterface::SignalingState state) {
  const std::string text = "Conductor::OnSignalingChange() - Peer ID: " + IntToString(peerId) +
                           ", new signaling state: " + SignalingStateName(state);
  Log(Info, text, FILLOG);
  SendConsoleLine(text);
}

void Conductor::OnIceGatheringChange(int peerId, PeerConnectionInterface::IceGatheringState state) {
  const std::string text = "Conductor::OnIceGatheringChange() - Peer ID: " + IntToString(peerId) +
                           ", new ICE gathering state: " + IceGatheringStateName(state);
  Log(Info, text, FILLOG);
  SendConsoleLine(text);
}

void Conductor::OnIceConnectionChange(int peerId, PeerConnectionInterface::IceConnectionState state) {
  // A connection whose ICE failed without ever connecting carries nothing
  // and never will: it goes as a lost one does. (One that was connected may
  // report failed during an outage and carry the audio again after it.)
  bool failedUnconnected = false;
  if (state == PeerConnectionInterface::kIceConnectionFailed) {
    webrtc::ReadLockScoped lock(*peerConnectionsLock_);
    auto observer = peerObservers_.find(peerId);
    failedUnconnected = observer == peerObservers_.end() || !observer->second->everConnected();
  }
  if (state == PeerConnectionInterface::kIceConnectionDisconnected || failedUnconnected) {
    // Deleting the connection here would free it inside its own callback:
    // the deletion runs as a message of its own, for this connection only.
    if (talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId)) {
      signallingThread_->Post(this, DELETE_DISCONNECTED_PEER, new DisconnectedPeerData(peerId, connection.get()));
    }
    if (webSocketInterface_) webSocketInterface_->SendPeerDisconnected(peerId);
  }
  if (state == PeerConnectionInterface::kIceConnectionConnected ||
      state == PeerConnectionInterface::kIceConnectionCompleted) {
    createSdpFailures_.erase(peerId);
    EndConnectAttempt(peerId);
  }
  const std::string text = "Conductor::OnIceConnectionChange() - Peer ID: " + IntToString(peerId) +
                           ", new ICE state: " + IceConnectionStateName(state);
  Log(Info, text, FILLOG);
  SendConsoleLine(text);
}

void Conductor::OnStateChange(int peerId, webrtc::PeerConnectionObserver::StateType kind) {
  talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId);
  if (!connection) {
    Log(Warning, "Conductor::OnStateChange() - Peer with ID " + IntToString(peerId) + " does not exist", FILLOG);
    return;
  }
  std::string text = "Conductor::OnStateChange() - Peer ID: " + IntToString(peerId) + ",";
  if (kind == webrtc::PeerConnectionObserver::kSignalingState) {
    text += std::string(" new signaling state: ") + SignalingStateWord(connection->signaling_state());
  } else if (kind == webrtc::PeerConnectionObserver::kIceState) {
    text += std::string(" new ICE state: ") + IceStateName(connection->ice_state());
  }
  Log(Info, text, FILLOG);
  SendConsoleLine(text);
}

}  // namespace quvo::app
