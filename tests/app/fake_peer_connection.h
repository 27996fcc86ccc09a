/*
 * Stands in for a peer connection in controller tests. The test writes the ICE connection and
 * gathering states into public atomics, and the two state getters read them back.
 * SetLocalDescription calls and Close calls are counted. Close runs onFirstClose only on the call
 * that brings the count to one, so a test can change what the connection reports at the moment of
 * the first close, while later closes are only counted. Both description setters delete the
 * description they are given, and the other overrides return fixed empty or constant values.
 */
#pragma once
// A peer connection whose states the test sets and whose Close it counts,
// for the controller's tables of connection events.
//
// Threads: the controller calls it on its signalling thread and the test
// reads it afterwards; the fields are atomics.
#include <atomic>
#include <functional>

#include "kit/ref_count.h"
#include "session/peer_connection_interface.h"

namespace bm::test {

class FakePeerConnection : public webrtc::PeerConnectionInterface {
 public:
  // Wraps the object in the kit's reference-counting template. The constructor and destructor are
  // protected, so this factory and its scoped_refptr are the only way to build and release one.
  static talk_base::scoped_refptr<FakePeerConnection> Create(int peerId) {
    return new talk_base::RefCountedObject<FakePeerConnection>(peerId);
  }

  std::atomic<IceConnectionState> iceConnectionState{kIceConnectionNew};
  std::atomic<IceGatheringState> iceGatheringState{kIceGatheringNew};
  // Rises on every Close, repeated ones included, so a test can check how often the controller
  // closed the connection.
  std::atomic<int> closeCount{0};
  std::atomic<int> setLocalDescriptionCount{0};
  // Runs on the first Close (on the caller's thread): what the connection
  // still reports as it closes.
  std::function<void()> onFirstClose;

  int GetPeerId() override { return peerId_; }
  void SetPeerId(int peerId) override { peerId_ = peerId; }
  talk_base::scoped_refptr<webrtc::StreamCollectionInterface> local_streams() override { return nullptr; }
  talk_base::scoped_refptr<webrtc::StreamCollectionInterface> remote_streams() override { return nullptr; }
  bool AddStream(webrtc::MediaStreamInterface*, const webrtc::MediaConstraintsInterface*) override { return true; }
  void RemoveStream(webrtc::MediaStreamInterface*) override {}
  talk_base::scoped_refptr<webrtc::DtmfSenderInterface> CreateDtmfSender(webrtc::AudioTrackInterface*) override {
    return nullptr;
  }
  bool GetStats(webrtc::StatsObserver*, webrtc::MediaStreamTrackInterface*) override { return false; }
  talk_base::scoped_refptr<webrtc::DataChannelInterface> CreateDataChannel(const std::string&,
                                                                           const webrtc::DataChannelInit*) override {
    return nullptr;
  }
  const webrtc::SessionDescriptionInterface* local_description() const override { return nullptr; }
  const webrtc::SessionDescriptionInterface* remote_description() const override { return nullptr; }
  void CreateOffer(webrtc::CreateSessionDescriptionObserver*, const webrtc::MediaConstraintsInterface*) override {}
  void CreateAnswer(webrtc::CreateSessionDescriptionObserver*, const webrtc::MediaConstraintsInterface*) override {}
  // Counts the call and deletes desc, so the fake takes ownership of it. The observer is never
  // called.
  bool SetLocalDescription(webrtc::SetSessionDescriptionObserver*, webrtc::SessionDescriptionInterface* desc) override {
    ++setLocalDescriptionCount;
    delete desc;
    return true;
  }
  bool SetRemoteDescription(webrtc::SetSessionDescriptionObserver*, webrtc::SessionDescriptionInterface* desc) override {
    delete desc;
    return true;
  }
  bool UpdateIce(const IceServers&, const webrtc::MediaConstraintsInterface*) override { return false; }
  bool AddIceCandidate(const webrtc::IceCandidateInterface*) override { return true; }
  SignalingState signaling_state() override { return kStable; }
  IceState ice_state() override { return kIceNew; }
  IceConnectionState ice_connection_state() override { return iceConnectionState.load(); }
  IceGatheringState ice_gathering_state() override { return iceGatheringState.load(); }
  void Close() override {
    // The pre-increment makes the test true only for the call that moves the count from 0 to 1.
    // onFirstClose therefore runs at most once, and an empty function is skipped.
    if (++closeCount == 1 && onFirstClose) onFirstClose();
  }

 protected:
  explicit FakePeerConnection(int peerId) : peerId_(peerId) {}
  ~FakePeerConnection() override = default;

 private:
  // Atomic like the public fields, so SetPeerId and GetPeerId on different threads do not race.
  std::atomic<int> peerId_;
};

}  // namespace bm::test
