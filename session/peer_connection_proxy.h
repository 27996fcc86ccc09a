/*
 * Wraps a PeerConnectionInterface so that each of its methods, on whatever thread it is called, is
 * executed on one owner thread through talk_base::Invoke, with the caller blocked until the result
 * comes back. Create builds a ref-counted proxy around a connection, and callers then hold only
 * the proxy. Every override forwards through the private Call helper to the wrapped object c_.
 * Arguments are captured by reference, which holds because Invoke returns only after the lambda
 * has run.
 */
#pragma once
// Runs every call of a peer connection on the factory's signalling thread and
// waits for it. The wrapped connection is released on that thread too.
#include <type_traits>

#include "kit/invoke.h"
#include "kit/thread.h"
#include "session/peer_connection_interface.h"

namespace webrtc {

class PeerConnectionProxy : public PeerConnectionInterface {
 public:
  static talk_base::scoped_refptr<PeerConnectionInterface> Create(talk_base::Thread* owner,
                                                                  PeerConnectionInterface* c);

  // c_ is a scoped_refptr, so the proxy holds a reference on c for as long as it exists.
  PeerConnectionProxy(talk_base::Thread* owner, PeerConnectionInterface* c) : owner_thread_(owner), c_(c) {}

  // Reference captures stay valid because Call blocks until the owner thread has run the lambda.
  int GetPeerId() override { return Call([&] { return c_->GetPeerId(); }); }
  void SetPeerId(int peerId) override { Call([&] { c_->SetPeerId(peerId); }); }
  talk_base::scoped_refptr<StreamCollectionInterface> local_streams() override {
    return Call([&] { return c_->local_streams(); });
  }
  talk_base::scoped_refptr<StreamCollectionInterface> remote_streams() override {
    return Call([&] { return c_->remote_streams(); });
  }
  bool AddStream(MediaStreamInterface* stream, const MediaConstraintsInterface* constraints) override {
    return Call([&] { return c_->AddStream(stream, constraints); });
  }
  void RemoveStream(MediaStreamInterface* stream) override { Call([&] { c_->RemoveStream(stream); }); }
  talk_base::scoped_refptr<DtmfSenderInterface> CreateDtmfSender(AudioTrackInterface* track) override {
    return Call([&] { return c_->CreateDtmfSender(track); });
  }
  bool GetStats(StatsObserver* observer, MediaStreamTrackInterface* track) override {
    return Call([&] { return c_->GetStats(observer, track); });
  }
  talk_base::scoped_refptr<DataChannelInterface> CreateDataChannel(const std::string& label,
                                                                   const DataChannelInit* config) override {
    return Call([&] { return c_->CreateDataChannel(label, config); });
  }
  // The pointer is read on the owner thread, but the caller then uses it on its own thread.
  const SessionDescriptionInterface* local_description() const override {
    return Call([&] { return c_->local_description(); });
  }
  const SessionDescriptionInterface* remote_description() const override {
    return Call([&] { return c_->remote_description(); });
  }
  void CreateOffer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface* constraints) override {
    Call([&] { c_->CreateOffer(observer, constraints); });
  }
  void CreateAnswer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface* constraints) override {
    Call([&] { c_->CreateAnswer(observer, constraints); });
  }
  bool SetLocalDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) override {
    return Call([&] { return c_->SetLocalDescription(observer, desc); });
  }
  bool SetRemoteDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) override {
    return Call([&] { return c_->SetRemoteDescription(observer, desc); });
  }
  bool UpdateIce(const IceServers& configuration, const MediaConstraintsInterface* constraints) override {
    return Call([&] { return c_->UpdateIce(configuration, constraints); });
  }
  bool AddIceCandidate(const IceCandidateInterface* candidate) override {
    return Call([&] { return c_->AddIceCandidate(candidate); });
  }
  SignalingState signaling_state() override { return Call([&] { return c_->signaling_state(); }); }
  IceState ice_state() override { return Call([&] { return c_->ice_state(); }); }
  IceConnectionState ice_connection_state() override { return Call([&] { return c_->ice_connection_state(); }); }
  IceGatheringState ice_gathering_state() override { return Call([&] { return c_->ice_gathering_state(); }); }
  // Close runs on the owner thread like every other call; the proxy itself stays alive afterwards.
  void Close() override { Call([&] { c_->Close(); }); }

 protected:
  ~PeerConnectionProxy() override {
    // The connection's last reference may go here: drop it on its thread.
    talk_base::Invoke(owner_thread_, [this] { c_ = nullptr; });
  }

 private:
  // std::invoke_result_t<F&> makes Call return void for void lambdas and the value otherwise.
  // Being const lets the const accessors use it too.
  template <class F>
  auto Call(F f) const -> std::invoke_result_t<F&> {
    return talk_base::Invoke(owner_thread_, std::move(f));
  }

  // The owner thread is not owned by the proxy and must outlive it.
  talk_base::Thread* owner_thread_;
  // Cleared only on the owner thread, in the destructor.
  talk_base::scoped_refptr<PeerConnectionInterface> c_;
};

}  // namespace webrtc

namespace webrtc {

// RefCountedObject adds the reference counting, and the returned scoped_refptr holds the first
// reference.
inline talk_base::scoped_refptr<PeerConnectionInterface> PeerConnectionProxy::Create(talk_base::Thread* owner,
                                                                                     PeerConnectionInterface* c) {
  return new talk_base::RefCountedObject<PeerConnectionProxy>(owner, c);
}

}  // namespace webrtc
