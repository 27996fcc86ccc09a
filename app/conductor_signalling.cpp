// The controller's peer signalling messages: outgoing ones queued on the main
// thread until the signalling client is free, incoming ones parsed and
// applied to the peer's connection, and the signalling client's events.
#include <json/json.h>

#include <sstream>

#include "app/conductor.h"
#include "app/peer_messages.h"
#include "bridge/websocket_interface.h"
#include "common/logging.h"
#include "common/utilities.h"
#include "kit/jsep.h"

namespace quvo::app {

using quvo::logging::Error;
using quvo::logging::Info;
using quvo::logging::Log;
using quvo::logging::Warning;
using quvo::utilities::IntToString;
using webrtc::PeerConnectionInterface;

namespace {

// The JSON text of a value as the library's stream writer prints it.
std::string Printed(const Json::Value& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

// ---- Outgoing ----

void Conductor::OnIceCandidate(int peerId, const webrtc::IceCandidateInterface* candidate) {
  std::string line;
  if (!candidate || !candidate->ToString(&line)) {
    Log(Error, "Conductor::OnIceCandidate() - Failed to serialize candidate", FILLOG);
    return;
  }
  Log(Info, "Conductor::OnIceCandidate() - Sending candidate to peer " + IntToString(peerId), FILLOG);
  SendConsoleLine("Sending candidate to peer " + IntToString(peerId));
  SendMessageToPeer(peerId, CandidateMessage(candidate->sdp_mid(), candidate->sdp_mline_index(), line));
}

void Conductor::SendMessageToPeer(int peerId, const std::string& text) {
  Log(Info, "Conductor::SendMessageToPeer() - Sending message to peer " + IntToString(peerId), FILLOG);
  if (!mainWnd_) return;
  mainWnd_->QueueUIThreadCallback(
      SEND_MPAIR_TO_PEER, std::make_unique<PendingPeerMessage>(peerId, text, signallingGeneration_.load()));
}

void Conductor::QueuePeerMessage(std::unique_ptr<PendingPeerMessage> message) {
  if (message && message->generation != signallingGeneration_.load()) {
    // Made before a leave, a disconnect or a sign-out: it belongs to a
    // session that is gone and must not reach the next one.
    Log(Info,
        "Conductor::QueuePeerMessage() - Dropped a message to peer " + IntToString(message->peerId) +
            " of a session left before",
        FILLOG);
    message = nullptr;
  }
  if (message) pendingPeerMessages_.push_back(std::move(*message));
  SendNextPendingPeerMessage();
}

void Conductor::SendNextPendingPeerMessage() {
  // One request at a time: the next goes when the client reports this one
  // finished (OnMessageSent) or a new message is queued.
  if (pendingPeerMessages_.empty() || peerConnectionClient_->IsControlSocketBusy()) return;
  PendingPeerMessage message = std::move(pendingPeerMessages_.front());
  pendingPeerMessages_.pop_front();
  if (!peerConnectionClient_->SendToPeer(message.peerId, message.text)) {
    Log(Error, "Conductor::SendNextPendingPeerMessage() - PeerConnectionClient::SendToPeer() failed", FILLOG);
    DisconnectFromSignallingServer();
  }
}

void Conductor::OnMessageSent(int error) { SendNextPendingPeerMessage(); }

// ---- The signalling client ----

void Conductor::ConnectToSignallingServer(const std::string& host, int port, int userId, std::string sessionId) {
  Log(Info, "Conductor::ConnectToSignallingServer()", FILLOG);
  const int state = peerConnectionClient_->state();
  if (state == quvo::signalling::PeerConnectionClient::SIGNING_OUT ||
      state == quvo::signalling::PeerConnectionClient::SIGNING_OUT_WAITING ||
      state == quvo::signalling::PeerConnectionClient::NOT_CONNECTED) {
    // The sign-out of the session left before is still under way: a new
    // login does not wait for it. A client that is not connected may still
    // hold the id of a login whose server it never reached (which a sign-out
    // does not clear): that must not pass for being signed in.
    peerConnectionClient_->Close();
  }
  if (peerConnectionClient_->IsSignedIn()) return;
  signallingServerHost_ = host;
  peerConnectionClient_->ConnectToSignallingServer(host, port, userId, std::move(sessionId));
}

void Conductor::DisconnectFromSignallingServer() {
  Log(Info, "Conductor::DisconnectFromSignallingServer()", FILLOG);
  if (!peerConnectionClient_->IsSignedIn()) return;
  // Nothing queued or delayed for the signalling may follow the sign-out. A
  // device reset the page asked for is the sound card's and still runs.
  ClearSignallingPosts();
  peerConnectionClient_->SignOut();
}

void Conductor::ClearSignallingPosts() {
  ++signallingGeneration_;
  pendingPeerMessages_.clear();
  signallingThread_->Clear(this, RENEGOTIATE_WITH_PEER);
  signallingThread_->Clear(this, RETRY_CONNECT_TO_PEER);
  signallingThread_->Clear(this, SIGNED_IN_TO_SIGNALLING_SERVER);
}

void Conductor::ClearSessionPosts() {
  ClearSignallingPosts();
  if (talk_base::Thread* current = talk_base::Thread::Current()) current->Clear(this, RESET_AUDIO_DEVICE);
  audioDeviceResetPending_ = false;
}

void Conductor::OnSignedInToSignallingServer() {
  Log(Info, "Conductor::OnSignedInToSignallingServer()", FILLOG);
  Log(Info, "Conductor::OnSignedInToSignallingServer() - Call is forwarded to the signalling thread", FILLOG);
  // The peer list belongs to the main thread: a copy travels with the
  // message.
  std::vector<int> ids;
  for (const auto& entry : peerConnectionClient_->GetPeerIds()) ids.push_back(entry.first);
  signallingThread_->Post(this, SIGNED_IN_TO_SIGNALLING_SERVER,
                          new AnnouncedPeersData(std::move(ids), signallingGeneration_.load()));
}

void Conductor::ConnectToAnnouncedPeers(const std::vector<int>& peerIds, uint64_t generation) {
  Log(Info, "Conductor::OnSignedInToSignallingServer()", FILLOG);
  // Whoever signs in offers to everyone already there; the others answer.
  for (size_t i = 0; i < peerIds.size(); ++i) {
    if (signallingGeneration_.load() != generation) {
      // Left (or disconnected) while offering: the rest belong to no session.
      Log(Info, "Conductor::OnSignedInToSignallingServer() - The session was left: no more offers to its peers",
          FILLOG);
      return;
    }
    if (!GetPeerConnection(peerIds[i]) && GetPeerIds().size() + peersBeingConnected_.size() >= kMaxPeerConnections) {
      // The session is full: the peers left over get one record between
      // them, not a few each (a server may announce a thousand).
      size_t notConnected = 0;
      for (size_t rest = i; rest < peerIds.size(); ++rest) notConnected += !GetPeerConnection(peerIds[rest]);
      Log(Warning,
          "Conductor::OnSignedInToSignallingServer() - " + IntToString(static_cast<int>(notConnected)) +
              " announced peers not connected: the session has " +
              IntToString(static_cast<int>(kMaxPeerConnections)) + " peer connections, its most",
          FILLOG);
      return;
    }
    ConnectToPeer(peerIds[i]);
  }
}

void Conductor::OnSignallingServerConnectionFailure() {
  const std::string text = "Failed to connect to " + signallingServerHost_;
  Log(Warning, "Conductor::OnSignallingServerConnectionFailure() - " + text, FILLOG);
  if (webSocketInterface_) webSocketInterface_->SendSignallingError(text);
}

void Conductor::OnPeerDisconnected(int peerId) {
  // A BYE is a message like any other: from a sender that is no peer it is
  // dropped, and the page hears nothing of it.
  if (!IsFromAPeer(peerId)) return;
  Log(Info, "Conductor::OnPeerDisconnected() - Peer ID: " + IntToString(peerId), FILLOG);
  if (webSocketInterface_) webSocketInterface_->SendPeerDisconnected(peerId);
}

void Conductor::OnStoppedPolling(std::string stateName) {
  if (sessionState_.load() == kLeavingSession) return;
  Log(Warning,
      "Conductor::OnStoppedPolling() - Stopped polling while in a session, PeerConnectionClient  state was " +
          stateName,
      FILLOG);
}

// ---- Incoming ----

bool Conductor::IsAnnouncedPeer(int peerId) {
  if (!peerConnectionClient_->IsSignedIn()) return false;
  return peerConnectionClient_->GetPeerIds().count(peerId) > 0;
}

bool Conductor::IsFromAPeer(int peerId) {
  if (IsAnnouncedPeer(peerId)) return true;
  Log(Warning,
      "Conductor::OnMessageFromPeer() - Dropped a message from peer " + IntToString(peerId) +
          ": not in the signalling server's list of the session's peers, and it has not joined with an offer",
      FILLOG);
  return false;
}

void Conductor::OnMessageFromPeer(int peerId, const std::string& message) {
  if (!IsFromAPeer(peerId)) return;
  Log(Info, "Conductor::OnMessageFromPeer() - Received a message from peer " + IntToString(peerId), FILLOG);

  if (!EnsurePeerConnection(peerId)) {
    const std::string text =
        "Conductor::OnMessageFromPeer() - Peer ID: " + IntToString(peerId) + ", InitializePeerConnection failed";
    Log(Error, text, FILLOG);
    SendConsoleLine(text);
    return;
  }

  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value json;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(message.data(), message.data() + message.size(), &json, &errors);
  } catch (const std::exception&) {
    parsed = false;  // nested too deeply
  }
  if (!parsed) {
    Log(Warning,
        "Conductor::OnMessageFromPeer() - peer " + IntToString(peerId) + ", cannot parse JSON message: '" + message +
            "'",
        FILLOG);
    return;
  }
  std::string type;
  if (json.isObject() && json["type"].isString()) type = json["type"].asString();

  if (type == webrtc::SessionDescriptionInterface::kOffer || type == webrtc::SessionDescriptionInterface::kAnswer) {
    ApplySessionDescription(peerId, type, message, json);
  } else {
    ApplyCandidate(peerId, message, json);
  }
}

void Conductor::ApplySessionDescription(int peerId, const std::string& type, const std::string& message,
                                        const Json::Value& json) {
  const std::string received = "Received " + type + " from peer " + IntToString(peerId);
  Log(Info, "Conductor::OnMessageFromPeer() - " + received, FILLOG);
  SendConsoleLine(received);

  const std::string parseError = "Can't parse received session description message from peer " +
                                 IntToString(peerId) + ": '" + Printed(json) + "'";
  if (!json["sdp"].isString()) {
    Log(Warning, "Conductor::OnMessageFromPeer() - (1) " + parseError, FILLOG);
    SendConsoleLine(parseError);
    return;
  }
  std::unique_ptr<webrtc::SessionDescriptionInterface> description(
      webrtc::CreateSessionDescription(type, json["sdp"].asString()));
  if (!description) {
    Log(Warning, "Conductor::OnMessageFromPeer() - (2) " + parseError, FILLOG);
    SendConsoleLine(parseError);
    return;
  }
  talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId);
  if (!connection) {
    Log(Warning, "Conductor::OnMessageFromPeer() - (1) Peer with ID " + IntToString(peerId) + " does not exist",
        FILLOG);
    return;
  }
  if (type == webrtc::SessionDescriptionInterface::kOffer) {
    connection = nullptr;
    ReplaceSpentPeerConnection(peerId);
  }
  connection = GetPeerConnection(peerId);
  if (!connection) {
    Log(Warning, "Conductor::OnMessageFromPeer() - (2) Peer with ID " + IntToString(peerId) + " does not exist",
        FILLOG);
    return;
  }
  if (!connection->SetRemoteDescription(DummySetSessionDescriptionObserver::Create().get(), description.release())) {
    Log(Warning,
        "Conductor::OnMessageFromPeer() - PeerConnection::SetRemoteDescription returned 'false' (Peer ID: " +
            IntToString(peerId) + ")",
        FILLOG);
    return;
  }
  if (type == webrtc::SessionDescriptionInterface::kOffer) {
    connection->CreateAnswer(SinglePeerCreateSdpObserver::Create(peerId, connection.get(), this).get(), nullptr);
  }
}

void Conductor::ApplyCandidate(int peerId, const std::string& message, const Json::Value& json) {
  Log(Info, "Conductor::OnMessageFromPeer() - Candidate: " + message, FILLOG);
  const bool complete = json.isObject() && json["sdpMid"].isString() && json["sdpMLineIndex"].isInt() &&
                        json["candidate"].isString();
  if (!complete) {
    const std::string error = "Can't parse received message from peer " + IntToString(peerId) + ": '" + message + "'";
    Log(Warning, "Conductor::OnMessageFromPeer() - " + error, FILLOG);
    SendConsoleLine(error);
    return;
  }
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(
      json["sdpMid"].asString(), json["sdpMLineIndex"].asInt(), json["candidate"].asString()));
  if (!candidate) {
    const std::string error =
        "Can't parse received candidate message from peer " + IntToString(peerId) + ": '" + message + "'";
    Log(Warning, "Conductor::OnMessageFromPeer() - " + error, FILLOG);
    SendConsoleLine(error);
    return;
  }
  talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId);
  if (!connection) {
    Log(Warning, "Conductor::OnMessageFromPeer() - Peer connection with ID " + IntToString(peerId) + " does not exist",
        FILLOG);
    return;
  }
  if (!connection->AddIceCandidate(candidate.get())) {
    const std::string error =
        "Failed to apply the received candidate from peer " + IntToString(peerId) + ": '" + message + "'";
    Log(Warning, "Conductor::OnMessageFromPeer() - " + error, FILLOG);
    SendConsoleLine(error);
  }
}

}  // namespace quvo::app
