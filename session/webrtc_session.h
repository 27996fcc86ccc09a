#pragma once
// The session of one peer connection: local and remote descriptions, the
// signalling state, the media transport (ICE, DTLS, SRTP) and the voice
// channel.
//
// Threads: every public call on the signalling thread. The transport lives
// on the worker thread (created and destroyed there through synchronous
// sends); its events arrive on the worker and are posted to the signalling
// thread, except received packets, which go straight to the voice channel on
// the worker (workerVoiceChannel_ is read and written only there).
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kit/dtls_srtp_transport.h"
#include "kit/jsep.h"
#include "kit/message.h"
#include "session/channel_manager.h"
#include "session/peer_connection_interface.h"
#include "session/webrtc_session_description_factory.h"

namespace webrtc {

// What the session tells its peer connection (signalling thread).
class WebRtcSessionObserver {
 public:
  virtual void OnSessionIceConnectionChange(PeerConnectionInterface::IceConnectionState state) = 0;
  virtual void OnSessionIceGatheringChange(PeerConnectionInterface::IceGatheringState state) = 0;
  virtual void OnSessionIceCandidate(const IceCandidateInterface* candidate) = 0;
  virtual void OnSessionIceComplete() = 0;
  virtual void OnSessionSignalingChange(PeerConnectionInterface::SignalingState state) = 0;
  // A remote audio stream appeared (label, track id) or went away.
  virtual void OnSessionRemoteStream(const std::string& label, const std::string& trackId, bool added) = 0;

 protected:
  virtual ~WebRtcSessionObserver() = default;
};

class WebRtcSession : public cricket::BaseSession,
                      public cricket::DtlsSrtpTransportObserver,
                      public talk_base::MessageHandler {
 public:
  WebRtcSession(cricket::ChannelManager* channelManager, talk_base::Thread* signalingThread,
                talk_base::Thread* workerThread, cricket::PortAllocator allocator, WebRtcSessionObserver* observer,
                StreamCollectionInterface* localStreams);
  ~WebRtcSession() override;

  bool Initialize(const MediaConstraintsInterface* constraints, DTLSIdentityServiceInterface* identityService);
  // Ends media and ICE; the session stays readable (descriptions, states).
  void Terminate();

  void CreateOffer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface* constraints);
  void CreateAnswer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface* constraints);
  // Take ownership of desc (also on failure). err gets the reason.
  bool SetLocalDescription(SessionDescriptionInterface* desc, std::string* err, int peerId);
  bool SetRemoteDescription(SessionDescriptionInterface* desc, std::string* err, int peerId);
  // Candidates before the remote description are kept (up to a limit) and
  // applied with it.
  bool ProcessIceMessage(const IceCandidateInterface* candidate);

  const SessionDescriptionInterface* local_description() const { return local_desc_.get(); }
  const SessionDescriptionInterface* remote_description() const { return remote_desc_.get(); }
  PeerConnectionInterface::SignalingState signaling_state() const { return signaling_state_; }
  PeerConnectionInterface::IceConnectionState ice_connection_state() const { return ice_connection_state_; }
  PeerConnectionInterface::IceGatheringState ice_gathering_state() const { return ice_gathering_state_; }
  cricket::VoiceChannel* voice_channel() const { return voice_channel_; }

  // For the description factory.
  bool ValidStreams() const;
  std::unique_ptr<SessionDescriptionInterface> BuildOffer();
  std::unique_ptr<SessionDescriptionInterface> BuildAnswer();

  bool CreateChannels(const SessionDescriptionInterface* desc, int peerId);
  bool CreateVoiceChannel(const cricket::MediaContent& content, int peerId);

  // DtlsSrtpTransportObserver (worker thread).
  void OnTransportCandidate(const cricket::Candidate& candidate) override;
  void OnTransportGatheringDone() override;
  void OnTransportStateChange(cricket::TransportState state) override;
  void OnRtpPacket(const uint8_t* data, size_t length) override;
  void OnRtcpPacket(const uint8_t* data, size_t length) override;

  void OnMessage(talk_base::Message* msg) override;

 private:
  bool CreateTransport();
  cricket::MediaContent LocalAudioContent(const std::string& mid, const std::string& setup) const;
  bool ValidateRemote(const SessionDescriptionInterface* desc, std::string* reason) const;
  // Our DTLS role (client or not) from the peer's a=setup; false with the
  // reason when the value is unusable or would swap a running association.
  bool RemoteDtlsRole(const cricket::MediaContent& audio, bool offer, bool* client, std::string* reason) const;
  bool ApplyRemoteTransport(const SessionDescriptionInterface* desc, std::string* reason);
  bool AddRemoteCandidate(const IceCandidateInterface* candidate);
  // With both descriptions applied and the state stable, the voice channel
  // takes the negotiated codecs and starts; false (with the reason) when it
  // refuses them, so the set-description call fails instead of leaving a
  // connection on which no audio can flow.
  bool MaybeStartMedia(std::string* reason);
  void DropVoiceChannelIfRejected(const SessionDescriptionInterface* desc);
  void UpdateRemoteStreams();
  void SetSignalingState(PeerConnectionInterface::SignalingState state);
  void DestroyTransportAndChannel();

  cricket::ChannelManager* channel_manager_;
  talk_base::Thread* signaling_thread_;
  talk_base::Thread* worker_thread_;
  cricket::PortAllocator allocator_;
  WebRtcSessionObserver* observer_;
  StreamCollectionInterface* local_streams_;
  std::unique_ptr<WebRtcSessionDescriptionFactory> description_factory_;

  std::unique_ptr<cricket::DtlsSrtpTransport> transport_;  // worker thread owns its use
  std::string local_ufrag_, local_pwd_;
  bool remote_transport_set_ = false;
  bool dtls_client_ = false;  // our DTLS role, once remote_transport_set_
  size_t remote_candidate_count_ = 0;
  bool gathering_started_ = false;
  bool terminated_ = false;

  std::unique_ptr<SessionDescriptionInterface> local_desc_;
  std::unique_ptr<SessionDescriptionInterface> remote_desc_;
  std::deque<std::unique_ptr<IceCandidateInterface>> pending_candidates_;
  std::vector<cricket::Candidate> local_candidates_;
  PeerConnectionInterface::SignalingState signaling_state_ = PeerConnectionInterface::kStable;
  PeerConnectionInterface::IceConnectionState ice_connection_state_ = PeerConnectionInterface::kIceConnectionNew;
  PeerConnectionInterface::IceGatheringState ice_gathering_state_ = PeerConnectionInterface::kIceGatheringNew;

  cricket::VoiceChannel* voice_channel_ = nullptr;       // owned by the channel manager
  cricket::VoiceChannel* workerVoiceChannel_ = nullptr;  // worker thread only
  std::string remote_stream_label_, remote_track_id_;

  uint64_t session_version_ = 1;
  std::string session_id_;
  uint32_t local_ssrc_ = 0;
  std::string cname_;
};

}  // namespace webrtc
