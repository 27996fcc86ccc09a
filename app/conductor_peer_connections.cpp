// The controller's peer connections: creation, offers, renegotiation,
// deletion and the peer-to-connection and peer-to-channel maps (their
// events are in conductor_peer_events.cpp).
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
    // A connection the kit could not make (no ICE agent near the descriptor
    // limit, no transport) leaves the peer unconnected: the page hears it as
    // of a connection whose ICE failed.
    if (!connection && webSocketInterface_) webSocketInterface_->SendPeerDisconnected(peerId);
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

}  // namespace quvo::app
