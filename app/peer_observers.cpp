/*
 * Adapters that tag WebRTC callbacks with a peer id. SinglePeerConnectionObserver forwards every
 * connection event to its target along with peerId_. SinglePeerCreateSdpObserver forwards an offer
 * or answer result along with its connection. The connection observer reads its target atomically
 * and skips the call when the target is null, so events arriving after it is cleared are dropped.
 * DummySetSessionDescriptionObserver only logs whether setting a description worked.
 */
#include "app/peer_observers.h"

#include "common/logging.h"

namespace quvo::app {

void SinglePeerConnectionObserver::OnError() {
  // Loads the target once per event, so the null check and the call use the same pointer.
  if (auto* target = target_.load()) target->OnError(peerId_);
}

void SinglePeerConnectionObserver::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) {
  if (auto* target = target_.load()) target->OnSignalingChange(peerId_, state);
}

void SinglePeerConnectionObserver::OnStateChange(StateType kind) {
  if (auto* target = target_.load()) target->OnStateChange(peerId_, kind);
}

void SinglePeerConnectionObserver::OnAddStream(webrtc::MediaStreamInterface* stream) {
  if (auto* target = target_.load()) target->OnAddStream(peerId_, stream);
}

void SinglePeerConnectionObserver::OnRemoveStream(webrtc::MediaStreamInterface* stream) {
  if (auto* target = target_.load()) target->OnRemoveStream(peerId_, stream);
}

void SinglePeerConnectionObserver::OnDataChannel(webrtc::DataChannelInterface* channel) {
  if (auto* target = target_.load()) target->OnDataChannel(peerId_, channel);
}

void SinglePeerConnectionObserver::OnRenegotiationNeeded() {
  if (auto* target = target_.load()) target->OnRenegotiationNeeded(peerId_);
}

void SinglePeerConnectionObserver::OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) {
  // Connected or Completed sets everConnected_, and later states such as Failed never reset it.
  // This happens even when no target is set.
  if (state == webrtc::PeerConnectionInterface::kIceConnectionConnected ||
      state == webrtc::PeerConnectionInterface::kIceConnectionCompleted) {
    everConnected_.store(true);
  }
  if (auto* target = target_.load()) target->OnIceConnectionChange(peerId_, state);
}

void SinglePeerConnectionObserver::OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) {
  if (auto* target = target_.load()) target->OnIceGatheringChange(peerId_, state);
}

void SinglePeerConnectionObserver::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  if (auto* target = target_.load()) target->OnIceCandidate(peerId_, candidate);
}

void SinglePeerConnectionObserver::OnIceComplete() {
  if (auto* target = target_.load()) target->OnIceComplete(peerId_);
}

talk_base::scoped_refptr<SinglePeerCreateSdpObserver> SinglePeerCreateSdpObserver::Create(
    int peerId, webrtc::PeerConnectionInterface* connection, MultiplePeerCreateSdpObserver* target) {
  // Wrapped in RefCountedObject so WebRTC and the caller share it through scoped_refptr; it is
  // deleted when the last reference goes.
  return new talk_base::RefCountedObject<SinglePeerCreateSdpObserver>(peerId, connection, target);
}

void SinglePeerCreateSdpObserver::OnSuccess(webrtc::SessionDescriptionInterface* desc) {
  // Unlike the connection observer, target_ is used without a null check, so the target must
  // outlive the pending request.
  target_->OnCreateSdpSuccess(peerId_, connection_, desc);
}

void SinglePeerCreateSdpObserver::OnFailure(const std::string& type, const std::string& error) {
  target_->OnCreateSdpFailure(peerId_, connection_, type, error);
}

talk_base::scoped_refptr<DummySetSessionDescriptionObserver> DummySetSessionDescriptionObserver::Create() {
  return new talk_base::RefCountedObject<DummySetSessionDescriptionObserver>();
}

// Only logs; no state changes.
void DummySetSessionDescriptionObserver::OnSuccess() {
  quvo::logging::Log(quvo::logging::Info, "DummySetSessionDescriptionObserver::OnSuccess()", FILLOG);
}

void DummySetSessionDescriptionObserver::OnFailure(const std::string& error) {
  quvo::logging::Log(quvo::logging::Warning,
                     "DummySetSessionDescriptionObserver::OnFailure() - Error message: " + error, FILLOG);
}

}  // namespace quvo::app
