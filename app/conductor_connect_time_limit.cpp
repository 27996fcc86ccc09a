// A peer's connecting has a time limit: a connection whose ICE has not
// connected within Conductor::kConnectTimeLimitMs of the peer's first
// connection is deleted and the page hears CONNDN, as for a failure.
#include "app/conductor.h"
#include "bridge/websocket_interface.h"
#include "common/logging.h"
#include "common/utilities.h"

namespace quvo::app {

using quvo::logging::Log;
using quvo::logging::Warning;
using quvo::utilities::IntToString;

void Conductor::ArmConnectTimeLimit(int peerId) {
  uint64_t attempt = 0;
  {
    webrtc::WriteLockScoped lock(*peerConnectionsLock_);
    if (connectAttempts_.count(peerId)) return;  // the limit runs from the first connection
    attempt = ++connectAttemptCount_;
    connectAttempts_[peerId] = attempt;
  }
  signallingThread_->PostDelayed(kConnectTimeLimitMs, this, CONNECT_TIME_LIMIT, new ConnectAttemptData(peerId, attempt));
}

void Conductor::EndConnectAttempt(int peerId) {
  webrtc::WriteLockScoped lock(*peerConnectionsLock_);
  connectAttempts_.erase(peerId);
}

void Conductor::OnConnectTimeLimit(int peerId, uint64_t attempt) {
  {
    webrtc::WriteLockScoped lock(*peerConnectionsLock_);
    auto it = connectAttempts_.find(peerId);
    if (it == connectAttempts_.end() || it->second != attempt) return;  // connected or dropped meanwhile
    connectAttempts_.erase(it);
  }
  if (!GetPeerConnection(peerId)) return;
  // libnice reports failed only once the peer said it sent its last
  // candidate: a peer that sent none, and never said so, would leave the
  // connection checking for ever, and the page would show it connected.
  const std::string text = "Conductor::OnConnectTimeLimit() - Peer ID: " + IntToString(peerId) +
                           ", ICE did not connect within " + IntToString(kConnectTimeLimitMs / 1000) +
                           " s, the connection is deleted";
  Log(Warning, text, FILLOG);
  SendConsoleLine(text);
  DisconnectFromPeer(peerId);
  if (webSocketInterface_) webSocketInterface_->SendPeerDisconnected(peerId);
}

}  // namespace quvo::app
