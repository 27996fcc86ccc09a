/*
 * Runs one audio-only offer/answer session on the signalling thread. It builds offers and answers
 * from the media engine's codecs and the DTLS identity, checks and applies remote descriptions,
 * and keeps the signalling and ICE states. The transport and voice channel belong to the worker
 * thread: every use goes through a blocking Invoke, and transport callbacks on the worker are
 * posted back as messages to OnMessage. The transport exists once the identity does, gathering
 * starts at the first SetLocalDescription, and media starts only in kStable with an active audio
 * section on both sides. Remote candidates that come before the remote description are queued and
 * applied after it.
 */
#include "session/webrtc_session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "common/logging.h"
#include "kit/invoke.h"
#include "kit/thread.h"

namespace webrtc {
namespace {

// Ids of the messages posted from the worker thread and handled by OnMessage.
enum : uint32_t { MSG_CANDIDATE = 1, MSG_GATHERING_DONE = 2, MSG_TRANSPORT_STATE = 3 };

// Candidates queued before the remote description, at most; ProcessIceMessage refuses more.
constexpr size_t kMaxPendingCandidates = 64;
// Remote candidates given to the transport, at most (a peer cannot make the
// ICE agent check without end).
constexpr size_t kMaxRemoteCandidates = 128;
// The mid of the first offer, and the mid given to local candidates before a local description
// exists.
constexpr char kAudioMid[] = "audio";
constexpr char kProtocol[] = "UDP/TLS/RTP/SAVPF";
constexpr int kPacketTimeMs = 10;

struct CandidateMsg : talk_base::MessageData {
  explicit CandidateMsg(cricket::Candidate c) : candidate(std::move(c)) {}
  cricket::Candidate candidate;
};
struct StateMsg : talk_base::MessageData {
  explicit StateMsg(cricket::TransportState s) : state(s) {}
  cricket::TransportState state;
};

// Fills all 8 bytes of value from OpenSSL's random generator.
uint64_t RandomU64() {
  uint64_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return value;
}

std::string RandomToken(size_t length) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // sizeof kChars - 1 leaves out the terminating NUL, so each index is 0..61.
  for (size_t i = 0; i < length; ++i) out += kChars[RandomU64() % (sizeof kChars - 1)];
  return out;
}

// Payload type ids are not compared. Names match without regard to case, and 0 channels counts as
// 1, so PCMU/8000 with channels 0 matches PCMU/8000 with channels 1.
bool SameCodec(const cricket::AudioCodec& a, const cricket::AudioCodec& b) {
  return strcasecmp(a.name.c_str(), b.name.c_str()) == 0 && a.clockrate == b.clockrate &&
         std::max(a.channels, 1) == std::max(b.channels, 1);
}

bool Sends(cricket::MediaDirection d) {
  return d == cricket::MediaDirection::kSendRecv || d == cricket::MediaDirection::kSendOnly;
}
bool Receives(cricket::MediaDirection d) {
  return d == cricket::MediaDirection::kSendRecv || d == cricket::MediaDirection::kRecvOnly;
}
// Example: send false and receive true gives kRecvOnly; both false gives kInactive.
cricket::MediaDirection Direction(bool send, bool receive) {
  if (send && receive) return cricket::MediaDirection::kSendRecv;
  if (send) return cricket::MediaDirection::kSendOnly;
  if (receive) return cricket::MediaDirection::kRecvOnly;
  return cricket::MediaDirection::kInactive;
}

// The section that carries our audio: the first audio section not rejected.
const cricket::MediaContent* ActiveAudio(const SessionDescriptionInterface* desc) {
  if (!desc) return nullptr;
  for (auto& c : desc->description()->contents) {
    if (c.IsAudio() && !c.rejected) return &c;
  }
  return nullptr;
}

// Finds the section by address, giving its m-line index; -1 when content is not from desc.
int IndexOf(const SessionDescriptionInterface* desc, const cricket::MediaContent* content) {
  auto& contents = desc->description()->contents;
  for (size_t i = 0; i < contents.size(); ++i) {
    if (&contents[i] == content) return static_cast<int>(i);
  }
  return -1;
}

PeerConnectionInterface::IceConnectionState ToIceConnectionState(cricket::TransportState s) {
  switch (s) {
    case cricket::TransportState::kNew: return PeerConnectionInterface::kIceConnectionNew;
    case cricket::TransportState::kChecking: return PeerConnectionInterface::kIceConnectionChecking;
    case cricket::TransportState::kConnected: return PeerConnectionInterface::kIceConnectionConnected;
    case cricket::TransportState::kFailed: return PeerConnectionInterface::kIceConnectionFailed;
    case cricket::TransportState::kDisconnected: return PeerConnectionInterface::kIceConnectionDisconnected;
    case cricket::TransportState::kClosed: return PeerConnectionInterface::kIceConnectionClosed;
  }
  // Reached only for a state without a case above.
  return PeerConnectionInterface::kIceConnectionNew;
}

}  // namespace

WebRtcSession::WebRtcSession(cricket::ChannelManager* channelManager, talk_base::Thread* signalingThread,
                             talk_base::Thread* workerThread, cricket::PortAllocator allocator,
                             WebRtcSessionObserver* observer, StreamCollectionInterface* localStreams)
    : channel_manager_(channelManager),
      signaling_thread_(signalingThread),
      worker_thread_(workerThread),
      allocator_(std::move(allocator)),
      observer_(observer),
      local_streams_(localStreams) {
  // Masking the top bit keeps the id within 0..2^63-1.
  session_id_ = std::to_string(RandomU64() & 0x7fffffffffffffffULL);
  // SSRC 0 is drawn again, so the local SSRC is never zero.
  do {
    local_ssrc_ = static_cast<uint32_t>(RandomU64());
  } while (local_ssrc_ == 0);
  cname_ = RandomToken(16);
}

WebRtcSession::~WebRtcSession() {
  DestroyTransportAndChannel();
  // Drops messages still queued for this object, so OnMessage never runs on a destroyed session.
  signaling_thread_->Clear(this);
}

// The callback checks description_factory_ because, if it runs while the factory is still being
// constructed, the member is still null; that case is covered by the identity() check right after.
bool WebRtcSession::Initialize(const MediaConstraintsInterface*, DTLSIdentityServiceInterface* identityService) {
  description_factory_ = std::make_unique<WebRtcSessionDescriptionFactory>(
      signaling_thread_, this, identityService, [this] {
        if (description_factory_) CreateTransport();  // a later (asynchronous) identity
      });
  if (description_factory_->identity()) CreateTransport();
  // Without an identity service the identity (and with it the transport)
  // exists now; with one, the transport follows when the identity arrives.
  return identityService != nullptr || transport_ != nullptr;
}

bool WebRtcSession::CreateTransport() {
  // Idempotent: a second call returns whether the transport exists. After Terminate no transport
  // is made.
  if (transport_ || terminated_) return transport_ != nullptr;
  auto identity = description_factory_->identity();
  // Built on the worker, which owns it. The ufrag and password are stored there and read on this
  // thread only after Invoke has returned.
  bool ok = talk_base::Invoke(worker_thread_, [&] {
    auto transport = std::make_unique<cricket::DtlsSrtpTransport>(worker_thread_, allocator_, identity, this);
    if (!transport->ok()) return false;
    local_ufrag_ = transport->local_ufrag();
    local_pwd_ = transport->local_pwd();
    transport_ = std::move(transport);
    return true;
  });
  if (!ok) quvo::logging::Log(quvo::logging::Error, "WebRtcSession::CreateTransport() - Transport set-up failed", FILLOG);
  return ok;
}

void WebRtcSession::DestroyTransportAndChannel() {
  if (transport_ || voice_channel_) {
    cricket::VoiceChannel* channel = voice_channel_;
    // Order matters on the worker: clearing workerVoiceChannel_ stops packet delivery, the channel
    // then lets go of the transport, and only then is the transport destroyed.
    talk_base::Invoke(worker_thread_, [&] {
      workerVoiceChannel_ = nullptr;
      if (channel) channel->SetTransport(nullptr);
      transport_.reset();
    });
  }
  // The channel itself is destroyed through the channel manager, after the worker no longer refers
  // to it.
  if (voice_channel_) {
    channel_manager_->DestroyVoiceChannel(voice_channel_);
    voice_channel_ = nullptr;
  }
}

// Idempotent. ICE closed is reported once, then the signalling state goes to kClosed.
void WebRtcSession::Terminate() {
  if (terminated_) return;
  terminated_ = true;
  DestroyTransportAndChannel();
  pending_candidates_.clear();
  if (ice_connection_state_ != PeerConnectionInterface::kIceConnectionClosed) {
    ice_connection_state_ = PeerConnectionInterface::kIceConnectionClosed;
    observer_->OnSessionIceConnectionChange(ice_connection_state_);
  }
  SetSignalingState(PeerConnectionInterface::kClosed);
}

void WebRtcSession::CreateOffer(CreateSessionDescriptionObserver* observer,
                                const MediaConstraintsInterface* constraints) {
  description_factory_->CreateOffer(observer, constraints);
}

void WebRtcSession::CreateAnswer(CreateSessionDescriptionObserver* observer,
                                 const MediaConstraintsInterface* constraints) {
  description_factory_->CreateAnswer(observer, constraints);
}

// Example: two streams that both hold an audio track with id "a" give false; no streams give true.
bool WebRtcSession::ValidStreams() const {
  // Track ids must be unique across the local streams.
  std::vector<std::string> ids;
  for (size_t i = 0; local_streams_ && i < local_streams_->count(); ++i) {
    for (auto& track : local_streams_->at(i)->GetAudioTracks()) {
      if (std::find(ids.begin(), ids.end(), track->id()) != ids.end()) return false;
      ids.push_back(track->id());
    }
  }
  return true;
}

// Port 9 with rtcp-mux. Only the first audio track of the first stream that has one is announced.
// The SSRC and cname go out only with a track, and direction is sendrecv with a track, else
// recvonly.
cricket::MediaContent WebRtcSession::LocalAudioContent(const std::string& mid, const std::string& setup) const {
  cricket::MediaContent c;
  c.media = "audio";
  c.protocol = kProtocol;
  c.port = 9;
  c.mid = mid;
  c.codecs = channel_manager_->media_engine()->audio_codecs();
  c.extensions = channel_manager_->media_engine()->audio_rtp_header_extensions();
  c.ice_ufrag = local_ufrag_;
  c.ice_pwd = local_pwd_;
  auto identity = description_factory_->identity();
  c.fingerprint_algorithm = identity->fingerprint_algorithm();
  c.fingerprint = identity->fingerprint();
  c.setup = setup;
  c.rtcp_mux = true;
  c.ptime = kPacketTimeMs;
  c.candidates = local_candidates_;
  bool haveTrack = false;
  for (size_t i = 0; local_streams_ && i < local_streams_->count() && !haveTrack; ++i) {
    auto tracks = local_streams_->at(i)->GetAudioTracks();
    if (!tracks.empty()) {
      haveTrack = true;
      c.msid_stream = local_streams_->at(i)->label();
      c.msid_track = tracks[0]->id();
    }
  }
  if (haveTrack) {
    c.ssrcs = {local_ssrc_};
    c.cname = cname_;
  }
  c.direction = Direction(haveTrack, true);
  return c;
}

// Null until the transport exists. Each built offer or answer raises session_version_ by one.
std::unique_ptr<SessionDescriptionInterface> WebRtcSession::BuildOffer() {
  if (!transport_ || terminated_) return nullptr;
  cricket::SessionDescription d;
  d.session_id = session_id_;
  d.session_version = std::to_string(session_version_++);
  d.ice_trickle = true;
  // Keep the mid of an earlier negotiation.
  std::string mid = kAudioMid;
  if (const auto* earlier = ActiveAudio(local_desc_.get())) mid = earlier->mid;
  d.contents.push_back(LocalAudioContent(mid, "actpass"));
  if (!mid.empty()) d.bundle_group = {mid};  // an earlier peer may have given none
  return std::make_unique<JsepSessionDescription>(SessionDescriptionInterface::kOffer, std::move(d));
}

// Needs an applied remote offer; the answer has one section per remote section, in the remote
// order.
std::unique_ptr<SessionDescriptionInterface> WebRtcSession::BuildAnswer() {
  if (!transport_ || terminated_ || !remote_desc_) return nullptr;
  cricket::SessionDescription d;
  d.session_id = session_id_;
  d.session_version = std::to_string(session_version_++);
  d.ice_trickle = true;
  const cricket::MediaContent* active = ActiveAudio(remote_desc_.get());
  for (const auto& remote : remote_desc_->description()->contents) {
    if (&remote != active) {
      // Everything but the first audio section is declined.
      cricket::MediaContent rejected;
      rejected.media = remote.media;
      rejected.protocol = remote.protocol;
      rejected.mid = remote.mid;
      rejected.rejected = true;
      rejected.port = 0;
      rejected.codecs = remote.codecs;
      rejected.formats = remote.formats;
      d.contents.push_back(rejected);
      continue;
    }
    // The DTLS role was taken when the offer was applied.
    cricket::MediaContent c = LocalAudioContent(remote.mid, dtls_client_ ? "active" : "passive");
    // Our codecs that the peer offers, under the peer's payload types, in the
    // peer's order of preference.
    std::vector<cricket::AudioCodec> negotiated;
    // Example: the peer offers opus/111 then PCMU/0 and we have PCMU id 0 then opus id 109; the
    // result is opus id 111, then PCMU id 0.
    for (auto& offered : remote.codecs) {
      for (auto& ours : c.codecs) {
        if (SameCodec(offered, ours)) {
          cricket::AudioCodec codec = ours;
          codec.id = offered.id;
          negotiated.push_back(codec);
          break;
        }
      }
    }
    std::vector<cricket::RtpHeaderExtension> extensions;
    // Keeps the peer's entries, with the peer's ids, for each URI we also support.
    for (auto& offered : remote.extensions) {
      for (auto& ours : c.extensions) {
        if (ours.uri == offered.uri) extensions.push_back(offered);
      }
    }
    c.extensions = extensions;
    // Example: with a local track and a peer offering sendonly, we cannot send (the peer does not
    // receive) but do receive, giving recvonly.
    c.direction = Direction(Sends(c.direction) && Receives(remote.direction), Sends(remote.direction));
    // A rejected section echoes the peer's codecs with port 0 and leaves the bundle group unset.
    if (negotiated.empty()) {
      quvo::logging::Log(quvo::logging::Warning,
                         "WebRtcSession::BuildAnswer() - No audio codec in common with the offer; the answer rejects "
                         "the audio section",
                         FILLOG);
      c.rejected = true;
      c.port = 0;
      c.codecs = remote.codecs;
    } else {
      c.codecs = negotiated;
      if (!remote.mid.empty()) d.bundle_group = {remote.mid};
    }
    d.contents.push_back(c);
  }
  return std::make_unique<JsepSessionDescription>(SessionDescriptionInterface::kAnswer, std::move(d));
}

// Changes no state: the DTLS role it works out is thrown away.
bool WebRtcSession::ValidateRemote(const SessionDescriptionInterface* desc, std::string* reason) const {
  const cricket::MediaContent* audio = ActiveAudio(desc);
  if (!audio) return true;  // nothing to transport
  if (audio->ice_ufrag.empty() || audio->ice_pwd.empty()) {
    *reason = "Called with SDP without ice-ufrag and ice-pwd.";
    return false;
  }
  if (audio->fingerprint.empty()) {
    // No fingerprint means no DTLS-SRTP: media would go unencrypted.
    *reason = "Called with SDP without DTLS fingerprint.";
    return false;
  }
  if (!audio->rtcp_mux) {
    *reason = "Called with SDP without rtcp-mux.";
    return false;
  }
  bool client = false;
  return RemoteDtlsRole(*audio, desc->type() == SessionDescriptionInterface::kOffer, &client, reason);
}

// RFC 8842: an offer of "actpass" or "passive" is answered "active" (we
// connect, as DTLS client), an offer of "active" is answered "passive" (we
// accept, as DTLS server). Our offers say "actpass", so an answer of
// "passive" makes us the client and one of "active" the server.
bool WebRtcSession::RemoteDtlsRole(const cricket::MediaContent& audio, bool offer, bool* client,
                                   std::string* reason) const {
  // Example: a remote offer of "actpass" makes us client; a remote answer of "active" makes us
  // server. On renegotiation, an actpass offer keeps the roles of the running association.
  bool usable = audio.setup == "active" || audio.setup == "passive" || (offer && audio.setup == "actpass");
  if (!usable) {
    *reason = "Called with SDP with an unusable a=setup value.";
    return false;
  }
  *client = offer ? audio.setup != "active" : audio.setup == "passive";
  if (remote_transport_set_ && *client != dtls_client_) {
    // A renegotiation keeps the running DTLS association and its roles.
    if (offer && audio.setup == "actpass") {
      *client = dtls_client_;
      return true;
    }
    *reason = "Called with SDP whose a=setup would swap the DTLS roles of the running connection.";
    return false;
  }
  return true;
}

// Roles are recorded only after the worker accepted the parameters, so a failure leaves the
// earlier ones in place.
bool WebRtcSession::ApplyRemoteTransport(const SessionDescriptionInterface* desc, std::string* reason) {
  const cricket::MediaContent* audio = ActiveAudio(desc);
  if (!audio) return true;
  if (!transport_) {
    *reason = "DTLS identity is not ready.";
    return false;
  }
  bool offer = desc->type() == SessionDescriptionInterface::kOffer;
  bool dtlsClient = false;
  if (!RemoteDtlsRole(*audio, offer, &dtlsClient, reason)) return false;
  // A remote offer makes us the answerer, so we are the ICE-controlled side.
  bool controlling = !offer;  // the offerer controls ICE
  bool ok = talk_base::Invoke(worker_thread_, [&] {
    return transport_->SetRemoteParameters(audio->ice_ufrag, audio->ice_pwd, audio->fingerprint_algorithm,
                                           audio->fingerprint, dtlsClient, controlling);
  });
  if (!ok) {
    *reason = "Failed to apply the transport description.";
    return false;
  }
  remote_transport_set_ = true;
  dtls_client_ = dtlsClient;
  return true;
}

bool WebRtcSession::SetLocalDescription(SessionDescriptionInterface* desc, std::string* err, int peerId) {
  // Ownership is taken first, so every early return below frees desc.
  std::unique_ptr<SessionDescriptionInterface> owned(desc);
  const std::string prefix = "SetLocalDescription failed: ";
  const std::string type = desc->type();
  using PC = PeerConnectionInterface;
  bool offer = type == SessionDescriptionInterface::kOffer;
  bool answer = type == SessionDescriptionInterface::kAnswer || type == SessionDescriptionInterface::kPrAnswer;
  if (terminated_ || (offer && signaling_state_ != PC::kStable && signaling_state_ != PC::kHaveLocalOffer) ||
      (answer && signaling_state_ != PC::kHaveRemoteOffer && signaling_state_ != PC::kHaveLocalPrAnswer)) {
    *err = prefix + "Called in wrong state.";
    return false;
  }
  const cricket::MediaContent* audio = ActiveAudio(desc);
  // The ICE credentials and fingerprint must be our own, proving that this session built the
  // description.
  if (audio && (audio->ice_ufrag != local_ufrag_ || audio->ice_pwd != local_pwd_ ||
                audio->fingerprint != description_factory_->identity()->fingerprint())) {
    *err = prefix + "Called with a description that this connection did not make.";
    return false;
  }
  // Only an offer creates the channel; an answer reuses the one made when the remote offer was
  // applied.
  if (offer && !CreateChannels(desc, peerId)) {
    *err = prefix + "Failed to create channels.";
    return false;
  }
  local_desc_ = std::move(owned);
  DropVoiceChannelIfRejected(local_desc_.get());
  // Gathering starts once, at the first local description set with a transport.
  if (!gathering_started_ && transport_) {
    gathering_started_ = true;
    talk_base::Invoke(worker_thread_, [&] { transport_->StartGathering(); });
  }
  if (offer) {
    SetSignalingState(PC::kHaveLocalOffer);
  } else if (type == SessionDescriptionInterface::kPrAnswer) {
    SetSignalingState(PC::kHaveLocalPrAnswer);
  } else {
    SetSignalingState(PC::kStable);
  }
  std::string reason;
  // Runs after the state change, so the final answer that returns to kStable starts media.
  if (!MaybeStartMedia(&reason)) {
    *err = prefix + reason;
    return false;
  }
  return true;
}

bool WebRtcSession::SetRemoteDescription(SessionDescriptionInterface* desc, std::string* err, int peerId) {
  std::unique_ptr<SessionDescriptionInterface> owned(desc);
  const std::string prefix = "SetRemoteDescription failed: ";
  const std::string type = desc->type();
  using PC = PeerConnectionInterface;
  bool offer = type == SessionDescriptionInterface::kOffer;
  bool answer = type == SessionDescriptionInterface::kAnswer || type == SessionDescriptionInterface::kPrAnswer;
  if (terminated_ || (offer && signaling_state_ != PC::kStable && signaling_state_ != PC::kHaveRemoteOffer) ||
      (answer && signaling_state_ != PC::kHaveLocalOffer && signaling_state_ != PC::kHaveRemotePrAnswer)) {
    *err = prefix + "Called in wrong state.";
    return false;
  }
  std::string reason;
  // Checked before channels or transport are touched.
  if (!ValidateRemote(desc, &reason)) {
    *err = prefix + reason;
    return false;
  }
  if (offer && !CreateChannels(desc, peerId)) {
    *err = prefix + "Failed to create channels.";
    return false;
  }
  if (!ApplyRemoteTransport(desc, &reason)) {
    *err = prefix + reason;
    return false;
  }
  remote_desc_ = std::move(owned);
  // Audio sections exist but all are rejected.
  if (!ActiveAudio(remote_desc_.get()) && remote_desc_->description()->FirstAudio()) {
    quvo::logging::Log(quvo::logging::Warning,
                       "WebRtcSession::SetRemoteDescription() - The remote " + type +
                           " rejects the audio section; no audio flows with this peer",
                       FILLOG);
  }
  DropVoiceChannelIfRejected(remote_desc_.get());
  // Candidates that came inside the description, then those that came early.
  if (const cricket::MediaContent* audio = ActiveAudio(remote_desc_.get()); audio && transport_) {
    std::vector<cricket::Candidate> inside;
    for (auto& c : audio->candidates) {
      // Only UDP candidates are given to the transport, counted against the limit. With a count of
      // 120, only 8 more are taken.
      if (c.protocol == "udp" && remote_candidate_count_ < kMaxRemoteCandidates) {
        inside.push_back(c);
        ++remote_candidate_count_;
      }
    }
    bool done = audio->end_of_candidates;
    talk_base::Invoke(worker_thread_, [&] {
      for (auto& c : inside) transport_->AddRemoteCandidate(c);
      if (done) transport_->SetRemoteGatheringDone();
    });
  }
  // Queued candidates go through the usual checks now that a remote description exists; those that
  // fail are dropped.
  while (!pending_candidates_.empty()) {
    auto candidate = std::move(pending_candidates_.front());
    pending_candidates_.pop_front();
    AddRemoteCandidate(candidate.get());
  }
  if (offer) {
    SetSignalingState(PC::kHaveRemoteOffer);
  } else if (type == SessionDescriptionInterface::kPrAnswer) {
    SetSignalingState(PC::kHaveRemotePrAnswer);
  } else {
    SetSignalingState(PC::kStable);
  }
  // Remote stream events go out before media starts.
  UpdateRemoteStreams();
  if (!MaybeStartMedia(&reason)) {
    *err = prefix + reason;
    return false;
  }
  return true;
}

bool WebRtcSession::CreateChannels(const SessionDescriptionInterface* desc, int peerId) {
  const cricket::MediaContent* audio = ActiveAudio(desc);
  // Renegotiations keep the existing channel.
  if (audio && !voice_channel_) {
    if (!CreateVoiceChannel(*audio, peerId)) return false;
  }
  // Video and data sections are declined: this connection carries audio only.
  return true;
}

bool WebRtcSession::CreateVoiceChannel(const cricket::MediaContent& content, int peerId) {
  // The channel is made with RTCP enabled.
  voice_channel_ = channel_manager_->CreateVoiceChannel(this, content.mid, true, peerId);
  return voice_channel_ != nullptr;
}

void WebRtcSession::DropVoiceChannelIfRejected(const SessionDescriptionInterface* desc) {
  // Only when desc has no active audio section.
  if (!voice_channel_ || ActiveAudio(desc)) return;
  cricket::VoiceChannel* channel = voice_channel_;
  talk_base::Invoke(worker_thread_, [&] {
    workerVoiceChannel_ = nullptr;
    channel->SetTransport(nullptr);
  });
  channel_manager_->DestroyVoiceChannel(channel);
  voice_channel_ = nullptr;
}

bool WebRtcSession::MaybeStartMedia(std::string* reason) {
  // Not an error: media waits until these conditions all hold, and the call runs again on each
  // later state change.
  if (signaling_state_ != PeerConnectionInterface::kStable || !voice_channel_ || !transport_) return true;
  const cricket::MediaContent* local = ActiveAudio(local_desc_.get());
  const cricket::MediaContent* remote = ActiveAudio(remote_desc_.get());
  if (!local || !remote) return true;
  cricket::VoiceChannel* channel = voice_channel_;
  // Attaching the transport before publishing workerVoiceChannel_ means a delivered packet finds
  // the channel ready to send.
  bool ok = talk_base::Invoke(worker_thread_, [&] {
    channel->SetTransport(transport_.get());
    workerVoiceChannel_ = channel;
    return channel->ApplyContents(*local, *remote);
  });
  if (!ok) {
    quvo::logging::Log(quvo::logging::Error,
                       "WebRtcSession::MaybeStartMedia() - The voice channel refused the negotiated codecs", FILLOG);
    *reason = "The voice channel refused the negotiated audio codecs.";
  }
  return ok;
}

void WebRtcSession::UpdateRemoteStreams() {
  const cricket::MediaContent* audio = ActiveAudio(remote_desc_.get());
  std::string label, track;
  // A peer that sends without msid gets the stream "default" and the track "defaulta0".
  if (audio && Sends(audio->direction)) {
    label = audio->msid_stream.empty() ? "default" : audio->msid_stream;
    track = audio->msid_track.empty() ? "defaulta0" : audio->msid_track;
  }
  // Example: a change from stream A to B reports A removed, then B added. A peer that stops
  // sending leaves label empty, so only the removal is reported.
  if (label == remote_stream_label_ && track == remote_track_id_) return;
  if (!remote_stream_label_.empty()) observer_->OnSessionRemoteStream(remote_stream_label_, remote_track_id_, false);
  remote_stream_label_ = label;
  remote_track_id_ = track;
  if (!label.empty()) observer_->OnSessionRemoteStream(label, track, true);
}

bool WebRtcSession::ProcessIceMessage(const IceCandidateInterface* candidate) {
  if (!candidate || terminated_) return false;
  if (!remote_desc_) {
    if (pending_candidates_.size() >= kMaxPendingCandidates) return false;
    // Copied, since the caller's candidate need not outlive this call.
    pending_candidates_.push_back(
        std::make_unique<JsepIceCandidate>(candidate->sdp_mid(), candidate->sdp_mline_index(), candidate->candidate()));
    return true;
  }
  return AddRemoteCandidate(candidate);
}

bool WebRtcSession::AddRemoteCandidate(const IceCandidateInterface* candidate) {
  const cricket::MediaContent* audio = ActiveAudio(remote_desc_.get());
  // The candidate must name the bundled audio section (by mid, else index).
  const SessionDescriptionInterface* desc = remote_desc_.get();
  if (!desc) return false;
  const auto& contents = desc->description()->contents;
  const cricket::MediaContent* target = nullptr;
  // The mid takes priority over the index; with duplicate mids the last section wins.
  if (!candidate->sdp_mid().empty()) {
    for (auto& c : contents) {
      if (c.mid == candidate->sdp_mid()) target = &c;
    }
  } else if (candidate->sdp_mline_index() >= 0 && static_cast<size_t>(candidate->sdp_mline_index()) < contents.size()) {
    target = &contents[candidate->sdp_mline_index()];
  }
  if (!target || target != audio || !transport_) return false;
  if (candidate->candidate().protocol != "udp") {
    // Media goes over UDP only: a TCP candidate is not an error, just unused.
    remote_desc_->AddCandidate(candidate);
    return true;
  }
  if (remote_candidate_count_ >= kMaxRemoteCandidates) return false;
  // Counted before the transport answers, so refused candidates also use up the limit.
  ++remote_candidate_count_;
  bool ok = talk_base::Invoke(worker_thread_, [&] { return transport_->AddRemoteCandidate(candidate->candidate()); });
  if (ok) remote_desc_->AddCandidate(candidate);
  return ok;
}

void WebRtcSession::SetSignalingState(PeerConnectionInterface::SignalingState state) {
  // Observers hear only of real changes.
  if (state == signaling_state_) return;
  signaling_state_ = state;
  observer_->OnSessionSignalingChange(state);
}

// Worker thread.
void WebRtcSession::OnTransportCandidate(const cricket::Candidate& candidate) {
  // The candidate is copied into the message, since the worker's reference need not outlive the
  // post.
  signaling_thread_->Post(this, MSG_CANDIDATE, new CandidateMsg(candidate));
}

void WebRtcSession::OnTransportGatheringDone() { signaling_thread_->Post(this, MSG_GATHERING_DONE); }

void WebRtcSession::OnTransportStateChange(cricket::TransportState state) {
  signaling_thread_->Post(this, MSG_TRANSPORT_STATE, new StateMsg(state));
}

void WebRtcSession::OnRtpPacket(const uint8_t* data, size_t length) {
  // workerVoiceChannel_ is read and written only on the worker thread, so no lock is needed.
  if (workerVoiceChannel_) workerVoiceChannel_->OnRtpPacket(data, length);
}

void WebRtcSession::OnRtcpPacket(const uint8_t* data, size_t length) {
  if (workerVoiceChannel_) workerVoiceChannel_->OnRtcpPacket(data, length);
}

// Signalling thread.
void WebRtcSession::OnMessage(talk_base::Message* msg) {
  // Messages posted before Terminate are ignored once it has run.
  if (terminated_) return;
  switch (msg->message_id) {
    case MSG_CANDIDATE: {
      auto* data = static_cast<CandidateMsg*>(msg->pdata.get());
      // The first candidate moves gathering from new to gathering.
      if (ice_gathering_state_ == PeerConnectionInterface::kIceGatheringNew) {
        ice_gathering_state_ = PeerConnectionInterface::kIceGatheringGathering;
        observer_->OnSessionIceGatheringChange(ice_gathering_state_);
      }
      // Kept so that later offers and answers carry the candidates gathered so far.
      local_candidates_.push_back(data->candidate);
      const cricket::MediaContent* audio = ActiveAudio(local_desc_.get());
      std::string mid = audio ? audio->mid : kAudioMid;
      // With no local description yet, the candidate names the default mid at index 0.
      int index = audio ? IndexOf(local_desc_.get(), audio) : 0;
      JsepIceCandidate candidate(mid, index, data->candidate);
      if (local_desc_) local_desc_->AddCandidate(&candidate);
      observer_->OnSessionIceCandidate(&candidate);
      break;
    }
    case MSG_GATHERING_DONE:
      // The observer always sees gathering before complete, even when no candidate came.
      if (ice_gathering_state_ == PeerConnectionInterface::kIceGatheringNew) {
        ice_gathering_state_ = PeerConnectionInterface::kIceGatheringGathering;
        observer_->OnSessionIceGatheringChange(ice_gathering_state_);
      }
      ice_gathering_state_ = PeerConnectionInterface::kIceGatheringComplete;
      observer_->OnSessionIceGatheringChange(ice_gathering_state_);
      observer_->OnSessionIceComplete();
      break;
    case MSG_TRANSPORT_STATE: {
      auto state = ToIceConnectionState(static_cast<StateMsg*>(msg->pdata.get())->state);
      // Repeated reports of the same state are dropped.
      if (state == ice_connection_state_) break;
      ice_connection_state_ = state;
      observer_->OnSessionIceConnectionChange(state);
      break;
    }
    default:
      break;
  }
}

}  // namespace webrtc
