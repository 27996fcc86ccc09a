// The controller's peer-connection events: descriptions made or refused,
// streams, and the signalling, gathering and ICE state changes.
#include "app/conductor.h"
#include "app/peer_messages.h"
#include "bridge/websocket_interface.h"
#include "common/logging.h"
#include "common/utilities.h"

namespace quvo::app {

using quvo::logging::Error;
using quvo::logging::Info;
using quvo::logging::Log;
using quvo::logging::Warning;
using quvo::utilities::IntToString;
using webrtc::PeerConnectionInterface;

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
  // Any value outside the six listed cases gives an empty string, so the log line simply ends
  // after "new signaling state: ".
  return "";
}

// These are the enum's own spellings, used by OnStateChange, while OnSignalingChange uses the
// lowercase phrases above; both forms end with a period because it is appended directly as the end
// of the log line.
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

// Used only by OnStateChange for kIceState events, with the state read back from the connection;
// an unlisted value yields an empty string.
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

// Used by OnIceConnectionChange, which reports the state passed in with the event rather than one
// read from the connection.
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

void Conductor::OnCreateSdpSuccess(int peerId, PeerConnectionInterface* madeFor,
                                   webrtc::SessionDescriptionInterface* desc) {
  // Ownership is taken at once, so every early return below frees the description instead of
  // leaking it.
  std::unique_ptr<webrtc::SessionDescriptionInterface> description(desc);
  const std::string type = description->type();
  const std::string text = "Conductor::OnCreateSdpSuccess() - Type: " + type + ", Peer ID: " + IntToString(peerId);
  Log(Info, text, FILLOG);
  SendConsoleLine(text);

  talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId);
  // No connection for the peer (already deleted or never made) means the description is dropped
  // unsent.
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
  // The text is captured before release(), because afterwards the unique_ptr is null and the
  // connection owns the description.
  std::string sdp;
  description->ToString(&sdp);
  // release() hands the description to SetLocalDescription; if that returns false, nothing is sent
  // to the peer and no renegotiation check is posted.
  if (!connection->SetLocalDescription(DummySetSessionDescriptionObserver::Create().get(), description.release())) {
    Log(Warning,
        "Conductor::OnCreateSdpSuccess() - PeerConnection::SetLocalDescription returned 'false' (Peer ID: " +
            IntToString(peerId) + ")",
        FILLOG);
    return;
  }
  // SendMessageToPeer queues the message on the UI thread tagged with the current signalling
  // generation, so a leave or disconnect before it goes out drops it.
  SendMessageToPeer(peerId, SessionDescriptionMessage(type, sdp));
  // Only the answering side posts a delayed RENEGOTIATE_WITH_PEER check, carrying the peer id and
  // this connection pointer; ClearSignallingPosts removes it if the session is left first.
  if (type == webrtc::SessionDescriptionInterface::kAnswer) {
    signallingThread_->PostDelayed(kRenegotiationDelayMs, this, RENEGOTIATE_WITH_PEER,
                                   new PeerConnectionData(peerId, connection.get()));
  }
}

void Conductor::OnCreateSdpFailure(int peerId, PeerConnectionInterface* madeFor, const std::string& type,
                                   const std::string& error) {
  // When the peer has no connection, get() is null and differs from any non-null madeFor, so the
  // failure is also dropped then.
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
  // The failed connection is deleted; the delayed RETRY_CONNECT_TO_PEER below is what starts a
  // fresh one.
  DeletePeerConnection(peerId);
  // A description that keeps failing is not tried again and again at once:
  // a few times, each after a pause.
  int failures = ++createSdpFailures_[peerId];
  // The count is per peer. For example, with a limit of 3, failures 1 to 3 each post a retry, and
  // the fourth erases the count and gives up. A successful ICE connection also erases it.
  if (failures > kMaxCreateSdpRetries) {
    createSdpFailures_.erase(peerId);
    const std::string text = "Conductor::OnCreateSdpFailure() - Peer ID: " + IntToString(peerId) + ", giving up after " +
                             IntToString(failures) + " failed attempts";
    Log(Error, text, FILLOG);
    SendConsoleLine(text);
    return;
  }
  // The retry is cleared by ClearSignallingPosts, so a retry pending at leave or disconnect never
  // fires.
  signallingThread_->PostDelayed(kCreateSdpRetryDelayMs, this, RETRY_CONNECT_TO_PEER, new MessageDataPeerId(peerId));
}

// ---- Connection events (signalling thread) ----

void Conductor::OnError(int peerId) {
  Log(Error, "Conductor::OnError() - Peer ID: " + IntToString(peerId), FILLOG);
  // Without a main window the error is only logged.
  if (mainWnd_) mainWnd_->QueueUIThreadCallback(PEER_CONNECTION_ERROR, nullptr);
}

void Conductor::OnAddStream(int peerId, webrtc::MediaStreamInterface* stream) {
  Log(Info, "Conductor::OnAddStream() - Stream label: " + (stream ? stream->label() : std::string()), FILLOG);
  // A null stream logs an empty label and nothing is queued for the UI; otherwise the stream
  // pointer travels to the UI thread inside StreamMessageData.
  if (mainWnd_ && stream) mainWnd_->QueueUIThreadCallback(NEW_STREAM_ADDED, std::make_unique<StreamMessageData>(stream));
}

void Conductor::OnRemoveStream(int peerId, webrtc::MediaStreamInterface*) {
  // Removal is only logged; the UI thread is not told.
  Log(Info, "Conductor::OnRemoveStream() - Peer ID: " + IntToString(peerId), FILLOG);
}

void Conductor::OnDataChannel(int peerId, webrtc::DataChannelInterface*) {
  Log(Info, "Conductor::OnDataChannel() - Peer ID: " + IntToString(peerId), FILLOG);
}

void Conductor::OnIceComplete(int peerId) {
  Log(Info, "Conductor::OnIceComplete() - Peer ID: " + IntToString(peerId), FILLOG);
}

// Only reported; no new offer is made here.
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
    // peerObservers_ is read under the shared read lock; a peer with no observer counts as never
    // connected, so its failure removes it.
    webrtc::ReadLockScoped lock(*peerConnectionsLock_);
    auto observer = peerObservers_.find(peerId);
    failedUnconnected = observer == peerObservers_.end() || !observer->second->everConnected();
  }
  // Disconnected always leads to removal, whereas failed does so only for a connection that never
  // connected.
  if (state == PeerConnectionInterface::kIceConnectionDisconnected || failedUnconnected) {
    // Deleting the connection here would free it inside its own callback:
    // the deletion runs as a message of its own, for this connection only.
    if (talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId)) {
      signallingThread_->Post(this, DELETE_DISCONNECTED_PEER, new DisconnectedPeerData(peerId, connection.get()));
    }
    // The page is told of the disconnect even when no connection was found to delete.
    if (webSocketInterface_) webSocketInterface_->SendPeerDisconnected(peerId);
  }
  if (state == PeerConnectionInterface::kIceConnectionConnected ||
      state == PeerConnectionInterface::kIceConnectionCompleted) {
    // Reaching connected or completed resets the peer's retry count, so later failures start from
    // zero.
    createSdpFailures_.erase(peerId);
    EndConnectAttempt(peerId);
  }
  const std::string text = "Conductor::OnIceConnectionChange() - Peer ID: " + IntToString(peerId) +
                           ", new ICE state: " + IceConnectionStateName(state);
  Log(Info, text, FILLOG);
  SendConsoleLine(text);
}

void Conductor::OnStateChange(int peerId, webrtc::PeerConnectionObserver::StateType kind) {
  // The state is read back from the connection when this runs rather than taken from the event, so
  // it may already be a later state than the one that triggered the call.
  talk_base::scoped_refptr<PeerConnectionInterface> connection = GetPeerConnection(peerId);
  if (!connection) {
    Log(Warning, "Conductor::OnStateChange() - Peer with ID " + IntToString(peerId) + " does not exist", FILLOG);
    return;
  }
  std::string text = "Conductor::OnStateChange() - Peer ID: " + IntToString(peerId) + ",";
  // For any other kind, the logged text ends at the comma after the peer id.
  if (kind == webrtc::PeerConnectionObserver::kSignalingState) {
    text += std::string(" new signaling state: ") + SignalingStateWord(connection->signaling_state());
  } else if (kind == webrtc::PeerConnectionObserver::kIceState) {
    text += std::string(" new ICE state: ") + IceStateName(connection->ice_state());
  }
  Log(Info, text, FILLOG);
  SendConsoleLine(text);
}

}  // namespace quvo::app
