/*
 * Declares the peer connection, which is at once the public PeerConnectionInterface, the observer
 * of its own WebRtcSession and the handler of messages it posts to the signalling thread. It must
 * be built through the factory and Initialize must succeed before other calls, since the session
 * and stream collections only exist afterwards. The application observer is borrowed and called
 * for every session event; the factory is held by reference count, so its threads and channel
 * manager outlive the connection.
 */
#pragma once
// The peer connection of one remote participant.
//
// Threads: every call on the factory's signalling thread (callers elsewhere go
// through PeerConnectionProxy); observers are called there too.
#include <memory>
#include <string>

#include "kit/message.h"
#include "session/peer_connection_interface.h"
#include "session/webrtc_session.h"

namespace webrtc {

// Only pointers and references to the factory appear here.
class PeerConnectionFactory;

class PeerConnection : public PeerConnectionInterface,
                       public WebRtcSessionObserver,
                       public talk_base::MessageHandler {
 public:
  explicit PeerConnection(PeerConnectionFactory* factory);

  // Returns false when the ICE servers do not parse, when the observer, the allocator factory or
  // the factory's channel manager is missing, or when the session fails to set up.
  bool Initialize(int peerId, const PeerConnectionInterface::IceServers& configuration,
                  const MediaConstraintsInterface* constraints, PortAllocatorFactoryInterface* allocatorFactory,
                  DTLSIdentityServiceInterface* dtlsIdentityService, PeerConnectionObserver* observer);

  // The peer id is passed to the session whenever a local or remote description is set.
  int GetPeerId() override { return peer_id_; }
  void SetPeerId(int peerId) override { peer_id_ = peerId; }
  talk_base::scoped_refptr<StreamCollectionInterface> local_streams() override { return local_streams_; }
  talk_base::scoped_refptr<StreamCollectionInterface> remote_streams() override { return remote_streams_; }
  bool AddStream(MediaStreamInterface* stream, const MediaConstraintsInterface* constraints) override;
  void RemoveStream(MediaStreamInterface* stream) override;
  talk_base::scoped_refptr<DtmfSenderInterface> CreateDtmfSender(AudioTrackInterface* track) override;
  bool GetStats(StatsObserver* observer, MediaStreamTrackInterface* track) override;
  talk_base::scoped_refptr<DataChannelInterface> CreateDataChannel(const std::string& label,
                                                                   const DataChannelInit* config) override;
  const SessionDescriptionInterface* local_description() const override;
  const SessionDescriptionInterface* remote_description() const override;
  void CreateOffer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface* constraints) override;
  void CreateAnswer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface* constraints) override;
  bool SetLocalDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) override;
  bool SetRemoteDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) override;
  bool UpdateIce(const IceServers& configuration, const MediaConstraintsInterface* constraints) override;
  bool AddIceCandidate(const IceCandidateInterface* candidate) override;
  SignalingState signaling_state() override;
  IceState ice_state() override;
  IceConnectionState ice_connection_state() override;
  IceGatheringState ice_gathering_state() override;
  void Close() override;

  // WebRtcSessionObserver.
  void OnSessionIceConnectionChange(IceConnectionState state) override;
  void OnSessionIceGatheringChange(IceGatheringState state) override;
  void OnSessionIceCandidate(const IceCandidateInterface* candidate) override;
  void OnSessionIceComplete() override;
  void OnSessionSignalingChange(SignalingState state) override;
  void OnSessionRemoteStream(const std::string& label, const std::string& trackId, bool added) override;

  // Dispatches the description results and stats reports posted by this object.
  void OnMessage(talk_base::Message* msg) override;

  // Gives direct access to the session, bypassing the interface methods.
  WebRtcSession* session() { return session_.get(); }

 protected:
  // Protected, so the connection is destroyed only when its last reference is released.
  ~PeerConnection() override;

 private:
  bool CanAddLocalMediaStream(StreamCollectionInterface* current, MediaStreamInterface* stream);
  void PostSetSessionDescriptionFailure(SetSessionDescriptionObserver* observer, const std::string& error);
  void PostSetSessionDescriptionSuccess(SetSessionDescriptionObserver* observer);

  // Minus one until Initialize stores the id.
  int peer_id_ = -1;
  talk_base::scoped_refptr<PeerConnectionFactory> factory_;
  // Borrowed, not owned; set only once Initialize has checked it is not null.
  PeerConnectionObserver* observer_ = nullptr;
  // Created by Initialize; the session also reads this collection through a raw pointer.
  talk_base::scoped_refptr<StreamCollection> local_streams_;
  talk_base::scoped_refptr<StreamCollection> remote_streams_;
  std::unique_ptr<WebRtcSession> session_;
  // The older single ICE state, kIceNew until the session reports gathering or a connection state.
  IceState ice_state_ = kIceNew;
};

}  // namespace webrtc
