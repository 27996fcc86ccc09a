#pragma once
// The per-peer adapters between the kit's peer-connection callbacks and the
// session controller: each connection gets a SinglePeerConnectionObserver,
// each offer or answer a SinglePeerCreateSdpObserver, and they call the
// controller's Multiple* interfaces with the peer id first. Also the
// set-description observer that only logs, and the (empty) constraints of
// audio sources and offers.
//
// Threads: the kit calls every observer here on its signalling thread.
// SinglePeerConnectionObserver::Detach may be called on any thread: a
// detached observer drops the events of its connection, so that a
// connection replaced or deleted can no longer act on the peer's new one.
#include <atomic>
#include <string>

#include "kit/ref_count.h"
#include "session/peer_connection_interface.h"

namespace quvo::app {

class MultiplePeerConnectionObserver {
 public:
  virtual void OnError(int peerId) = 0;
  virtual void OnAddStream(int peerId, webrtc::MediaStreamInterface* stream) = 0;
  virtual void OnRemoveStream(int peerId, webrtc::MediaStreamInterface* stream) = 0;
  virtual void OnIceCandidate(int peerId, const webrtc::IceCandidateInterface* candidate) = 0;
  virtual void OnSignalingChange(int peerId, webrtc::PeerConnectionInterface::SignalingState state) = 0;
  virtual void OnStateChange(int peerId, webrtc::PeerConnectionObserver::StateType kind) = 0;
  virtual void OnDataChannel(int peerId, webrtc::DataChannelInterface* channel) = 0;
  virtual void OnIceConnectionChange(int peerId, webrtc::PeerConnectionInterface::IceConnectionState state) = 0;
  virtual void OnIceGatheringChange(int peerId, webrtc::PeerConnectionInterface::IceGatheringState state) = 0;
  virtual void OnIceComplete(int peerId) = 0;
  virtual void OnRenegotiationNeeded(int peerId) = 0;

 protected:
  ~MultiplePeerConnectionObserver() = default;
};

// madeFor: the connection the offer or answer was asked of (compared with
// the peer's connection only, never called).
class MultiplePeerCreateSdpObserver {
 public:
  // Takes ownership of desc.
  virtual void OnCreateSdpSuccess(int peerId, webrtc::PeerConnectionInterface* madeFor,
                                  webrtc::SessionDescriptionInterface* desc) = 0;
  // type: "offer" or "answer".
  virtual void OnCreateSdpFailure(int peerId, webrtc::PeerConnectionInterface* madeFor, const std::string& type,
                                  const std::string& error) = 0;

 protected:
  ~MultiplePeerCreateSdpObserver() = default;
};

// One per peer connection; owned by the session controller, which keeps it
// until the controller goes (a closed connection may still be released
// later on the signalling thread, and holds a plain pointer to it).
class SinglePeerConnectionObserver : public webrtc::PeerConnectionObserver {
 public:
  SinglePeerConnectionObserver(int peerId, MultiplePeerConnectionObserver* target)
      : peerId_(peerId), target_(target) {}
  ~SinglePeerConnectionObserver() = default;

  int peerId() const { return peerId_; }
  // From now on the connection's events are dropped.
  void Detach() { target_.store(nullptr); }
  bool detached() const { return target_.load() == nullptr; }
  // The connection's ICE has been connected (or completed) at some time; set
  // before the event that says so is passed on.
  bool everConnected() const { return everConnected_.load(); }

  void OnError() override;
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override;
  void OnStateChange(StateType kind) override;
  void OnAddStream(webrtc::MediaStreamInterface* stream) override;
  void OnRemoveStream(webrtc::MediaStreamInterface* stream) override;
  void OnDataChannel(webrtc::DataChannelInterface* channel) override;
  void OnRenegotiationNeeded() override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceComplete() override;

 private:
  const int peerId_;
  std::atomic<MultiplePeerConnectionObserver*> target_;
  std::atomic<bool> everConnected_{false};
};

// One per offer or answer. Reference counted like any kit observer: the kit
// holds it while the request is pending and it goes after its callback. It
// names the connection the request was made of, so that a late description
// is not taken for the peer's newer connection. The connection is not held:
// the kit calls back from that connection's own description factory, so it
// is alive then and no other connection can have its address (and a held
// reference would keep a closed connection in the kit's queue).
class SinglePeerCreateSdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  static talk_base::scoped_refptr<SinglePeerCreateSdpObserver> Create(int peerId,
                                                                      webrtc::PeerConnectionInterface* connection,
                                                                      MultiplePeerCreateSdpObserver* target);

  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override;
  void OnFailure(const std::string& type, const std::string& error) override;

 protected:
  SinglePeerCreateSdpObserver(int peerId, webrtc::PeerConnectionInterface* connection,
                              MultiplePeerCreateSdpObserver* target)
      : peerId_(peerId), connection_(connection), target_(target) {}
  ~SinglePeerCreateSdpObserver() override = default;

 private:
  const int peerId_;
  webrtc::PeerConnectionInterface* const connection_;
  MultiplePeerCreateSdpObserver* const target_;
};

// Passed to every set-local and set-remote call; it only logs the outcome.
class DummySetSessionDescriptionObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  static talk_base::scoped_refptr<DummySetSessionDescriptionObserver> Create();
  void OnSuccess() override;
  void OnFailure(const std::string& error) override;

 protected:
  DummySetSessionDescriptionObserver() = default;
  ~DummySetSessionDescriptionObserver() override = default;
};

// Audio sources use the media engine's own options and offers ask for audio
// reception by default: both constraint lists stay empty.
class MyAudioConstraints : public webrtc::MediaConstraintsInterface {
 public:
  const Constraints& GetMandatory() const override { return mandatory_; }
  const Constraints& GetOptional() const override { return optional_; }

 private:
  Constraints mandatory_;
  Constraints optional_;
};

class MyOfferConstraints : public webrtc::MediaConstraintsInterface {
 public:
  const Constraints& GetMandatory() const override { return mandatory_; }
  const Constraints& GetOptional() const override { return optional_; }

 private:
  Constraints mandatory_;
  Constraints optional_;
};

}  // namespace quvo::app
