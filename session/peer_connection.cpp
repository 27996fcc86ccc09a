/*
 * Implements PeerConnection on top of WebRtcSession: Initialize turns the ICE server list into
 * STUN and TURN entries and builds the two stream collections and the session, after which offer,
 * answer, description and candidate calls are passed to the session. The outcome of setting a
 * description and stats reports are not delivered inline but posted to the signalling thread and
 * handed to the observer in OnMessage. Session callbacks arrive through the WebRtcSessionObserver
 * methods, which forward them to the application observer and keep the older single ICE state up
 * to date.
 */
#include "session/peer_connection.h"

#include "common/logging.h"
#include "kit/thread.h"
#include "session/ice_servers.h"
#include "session/peer_connection_factory.h"

namespace webrtc {
namespace {

// Ids of the messages this object posts to itself; OnMessage picks the data type by this id.
enum : uint32_t { MSG_SET_SESSIONDESCRIPTION_SUCCESS = 0, MSG_SET_SESSIONDESCRIPTION_FAILED = 1, MSG_GETSTATS = 2 };

struct SetSessionDescriptionMsg : talk_base::MessageData {
  explicit SetSessionDescriptionMsg(SetSessionDescriptionObserver* o) : observer(o) {}
  // Holds a reference so the observer lives until the posted message has been handled.
  talk_base::scoped_refptr<SetSessionDescriptionObserver> observer;
  std::string error;
};

struct GetStatsMsg : talk_base::MessageData {
  explicit GetStatsMsg(StatsObserver* o) : observer(o) {}
  talk_base::scoped_refptr<StatsObserver> observer;
  // Filled when GetStats is called and only delivered later, so the numbers are those at call
  // time.
  std::vector<StatsObserver::Report> reports;
};

void LogError(const std::string& text) { quvo::logging::Log(quvo::logging::Error, text, FILLOG); }

}  // namespace

PeerConnection::PeerConnection(PeerConnectionFactory* factory) : factory_(factory) {}

PeerConnection::~PeerConnection() {
  // Destroyed first, while this object, the session's observer, is still whole.
  session_.reset();
  // Drops messages still queued for this object, so OnMessage never runs after destruction.
  factory_->signaling_thread()->Clear(this);
}

bool PeerConnection::Initialize(int peerId, const PeerConnectionInterface::IceServers& configuration,
                                const MediaConstraintsInterface* constraints,
                                PortAllocatorFactoryInterface* allocatorFactory,
                                DTLSIdentityServiceInterface* dtlsIdentityService, PeerConnectionObserver* observer) {
  StunConfigurations stunConfig;
  TurnConfigurations turnConfig;
  // A bad ICE server entry fails before anything is stored or created.
  if (!ParseIceServers(configuration, &stunConfig, &turnConfig)) return false;
  peer_id_ = peerId;
  // Checked before any collection or session exists, so a failure here leaves nothing to undo;
  // peer_id_ is already set by then.
  if (!observer || !allocatorFactory || !factory_->channel_manager()) return false;
  observer_ = observer;
  local_streams_ = new talk_base::RefCountedObject<StreamCollection>();
  remote_streams_ = new talk_base::RefCountedObject<StreamCollection>();
  // The session gets a port allocator built from the parsed entries, this object as its observer
  // and a borrowed pointer to the local collection, which local_streams_ keeps alive.
  session_ = std::make_unique<WebRtcSession>(factory_->channel_manager(), factory_->signaling_thread(),
                                             factory_->worker_thread(),
                                             allocatorFactory->CreatePortAllocator(stunConfig, turnConfig), this,
                                             local_streams_.get());
  // A failed session setup makes the whole call fail; the factory then drops this connection.
  return session_->Initialize(constraints, dtlsIdentityService);
}

bool PeerConnection::CanAddLocalMediaStream(StreamCollectionInterface* current, MediaStreamInterface* stream) {
  if (!current || !stream) return false;
  // Labels must be unique among local streams: adding a second stream labelled "s" is refused and
  // logged.
  if (current->find(stream->label())) {
    LogError("peerconnection - CanAddLocalMediaStream() - MediaStream with label " + stream->label() +
             " is already added");
    return false;
  }
  return true;
}

// The constraints are not used.
bool PeerConnection::AddStream(MediaStreamInterface* stream, const MediaConstraintsInterface*) {
  if (!CanAddLocalMediaStream(local_streams_.get(), stream)) return false;
  local_streams_->AddStream(stream);
  // Only a stream that was actually added asks the application to renegotiate.
  observer_->OnRenegotiationNeeded();
  return true;
}

void PeerConnection::RemoveStream(MediaStreamInterface* stream) {
  // Unknown streams are ignored without notifying the observer; removal itself matches the stream
  // object.
  if (!stream || !local_streams_->find(stream->label())) return;
  local_streams_->RemoveStream(stream);
  observer_->OnRenegotiationNeeded();
}

talk_base::scoped_refptr<DtmfSenderInterface> PeerConnection::CreateDtmfSender(AudioTrackInterface* track) {
  if (!track) {
    LogError("PeerConnection::CreateDtmfSender - track is NULL.");
    return nullptr;
  }
  bool local = false;
  // Compares the object found by id with the given track, so only this very track counts as local,
  // not one sharing its id.
  for (size_t i = 0; i < local_streams_->count() && !local; ++i) {
    local = local_streams_->at(i)->FindAudioTrack(track->id()).get() == track;
  }
  if (!local) {
    LogError("PeerConnection::CreateDtmfSender - is called with a non local audio track.");
    return nullptr;
  }
  // The media engine sends no telephone events.
  LogError("PeerConnection::CreateDtmfSender - failed on DtmfSender::Create().");
  return nullptr;
}

bool PeerConnection::GetStats(StatsObserver* observer, MediaStreamTrackInterface*) {
  if (!observer) {
    LogError("PeerConnection::GetStats - Observer is NULL.");
    return false;
  }
  // The stats are read now from the voice channel, if there is one; without it the observer
  // receives an empty report list.
  auto* msg = new GetStatsMsg(observer);
  if (cricket::VoiceChannel* channel = session_->voice_channel()) {
    msg->reports.push_back({"voice_channel",
                            {{"channelId", std::to_string(channel->GetChannelId())},
                             {"packetsSent", std::to_string(channel->packets_sent())},
                             {"bytesSent", std::to_string(channel->bytes_sent())},
                             {"packetsReceived", std::to_string(channel->packets_received())},
                             {"bytesReceived", std::to_string(channel->bytes_received())}}});
  }
  // Delivered asynchronously, so the observer's OnComplete runs after GetStats has returned true.
  factory_->signaling_thread()->Post(this, MSG_GETSTATS, msg);
  return true;
}

talk_base::scoped_refptr<DataChannelInterface> PeerConnection::CreateDataChannel(const std::string&,
                                                                                 const DataChannelInit*) {
  return nullptr;  // audio only
}

const SessionDescriptionInterface* PeerConnection::local_description() const { return session_->local_description(); }

const SessionDescriptionInterface* PeerConnection::remote_description() const {
  return session_->remote_description();
}

void PeerConnection::CreateOffer(CreateSessionDescriptionObserver* observer,
                                 const MediaConstraintsInterface* constraints) {
  if (!observer) {
    LogError("PeerConnection::CreateOffer() - Observer is NULL.");
    return;
  }
  session_->CreateOffer(observer, constraints);
}

void PeerConnection::CreateAnswer(CreateSessionDescriptionObserver* observer,
                                  const MediaConstraintsInterface* constraints) {
  if (!observer) {
    LogError("PeerConnection::CreateAnswer() - Observer is NULL.");
    return;
  }
  session_->CreateAnswer(observer, constraints);
}

bool PeerConnection::SetLocalDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) {
  if (!observer) {
    LogError("PeerConnection::SetLocalDescription() - Observer is NULL.");
    // With no observer to tell, the description is freed here, since the caller has handed it
    // over.
    delete desc;
    return false;
  }
  if (!desc) {
    // The failure is posted, so the observer learns of it only after this call has returned false.
    PostSetSessionDescriptionFailure(observer, "SessionDescription is NULL.");
    return false;
  }
  std::string error;
  // The peer id is passed along with the description to the session.
  if (!session_->SetLocalDescription(desc, &error, peer_id_)) {
    PostSetSessionDescriptionFailure(observer, error);
    return false;
  }
  PostSetSessionDescriptionSuccess(observer);
  return true;
}

bool PeerConnection::SetRemoteDescription(SetSessionDescriptionObserver* observer,
                                          SessionDescriptionInterface* desc) {
  if (!observer) {
    LogError("PeerConnection::SetRemoteDescription - Observer is NULL.");
    delete desc;
    return false;
  }
  if (!desc) {
    PostSetSessionDescriptionFailure(observer, "SessionDescription is NULL.");
    return false;
  }
  std::string error;
  if (!session_->SetRemoteDescription(desc, &error, peer_id_)) {
    PostSetSessionDescriptionFailure(observer, error);
    return false;
  }
  PostSetSessionDescriptionSuccess(observer);
  return true;
}

void PeerConnection::PostSetSessionDescriptionFailure(SetSessionDescriptionObserver* observer,
                                                      const std::string& error) {
  auto* msg = new SetSessionDescriptionMsg(observer);
  msg->error = error;
  // Posted even from the signalling thread, so observer callbacks never run inside the
  // SetLocalDescription or SetRemoteDescription call.
  factory_->signaling_thread()->Post(this, MSG_SET_SESSIONDESCRIPTION_FAILED, msg);
}

void PeerConnection::PostSetSessionDescriptionSuccess(SetSessionDescriptionObserver* observer) {
  factory_->signaling_thread()->Post(this, MSG_SET_SESSIONDESCRIPTION_SUCCESS, new SetSessionDescriptionMsg(observer));
}

bool PeerConnection::UpdateIce(const IceServers&, const MediaConstraintsInterface*) {
  // Always fails; the ICE servers fixed at Initialize stay in use.
  LogError("PeerConnection::UpdateIce() not implemented.");
  return false;
}

bool PeerConnection::AddIceCandidate(const IceCandidateInterface* candidate) {
  return session_->ProcessIceMessage(candidate);
}

PeerConnectionInterface::SignalingState PeerConnection::signaling_state() { return session_->signaling_state(); }

// Not asked of the session: this value is derived from the session's connection and gathering
// callbacks below.
PeerConnectionInterface::IceState PeerConnection::ice_state() { return ice_state_; }

PeerConnectionInterface::IceConnectionState PeerConnection::ice_connection_state() {
  return session_->ice_connection_state();
}

PeerConnectionInterface::IceGatheringState PeerConnection::ice_gathering_state() {
  return session_->ice_gathering_state();
}

// The session object stays in place, so later calls still reach the terminated session.
void PeerConnection::Close() { session_->Terminate(); }

void PeerConnection::OnSessionIceConnectionChange(IceConnectionState state) {
  // The observer sees every new connection state, even one that leaves ice_state_ as it was.
  observer_->OnIceConnectionChange(state);
  IceState next = ice_state_;
  switch (state) {
    case kIceConnectionChecking: next = kIceChecking; break;
    case kIceConnectionConnected: next = kIceConnected; break;
    case kIceConnectionCompleted: next = kIceCompleted; break;
    case kIceConnectionFailed: next = kIceFailed; break;
    case kIceConnectionClosed: next = kIceClosed; break;
    // Any connection state not listed keeps the previous ice_state_.
    default: break;
  }
  // OnStateChange fires only on a real change: two "checking" reports in a row give one
  // notification.
  if (next != ice_state_) {
    ice_state_ = next;
    observer_->OnStateChange(PeerConnectionObserver::kIceState);
  }
}

void PeerConnection::OnSessionIceGatheringChange(IceGatheringState state) {
  observer_->OnIceGatheringChange(state);
  // Gathering moves the state only out of kIceNew, so it never overrides a checking or connected
  // state.
  if (state == kIceGatheringGathering && ice_state_ == kIceNew) {
    ice_state_ = kIceGathering;
    observer_->OnStateChange(PeerConnectionObserver::kIceState);
  }
}

void PeerConnection::OnSessionIceCandidate(const IceCandidateInterface* candidate) {
  observer_->OnIceCandidate(candidate);
}

void PeerConnection::OnSessionIceComplete() { observer_->OnIceComplete(); }

void PeerConnection::OnSessionSignalingChange(SignalingState state) {
  observer_->OnSignalingChange(state);
  // Each signalling change is reported twice, once as the new state and once as a generic state
  // change.
  observer_->OnStateChange(PeerConnectionObserver::kSignalingState);
}

void PeerConnection::OnSessionRemoteStream(const std::string& label, const std::string& trackId, bool added) {
  if (added) {
    // Each added remote stream holds one audio track with the given id and no source.
    talk_base::scoped_refptr<MediaStreamInterface> stream = CreateMediaStream(label);
    stream->AddTrack(webrtc::CreateAudioTrack(trackId, nullptr).get());
    remote_streams_->AddStream(stream.get());
    observer_->OnAddStream(stream.get());
  } else if (MediaStreamInterface* stream = remote_streams_->find(label)) {
    // Keeps the stream alive after the collection drops its reference, so the observer receives a
    // live object.
    talk_base::scoped_refptr<MediaStreamInterface> keep(stream);
    remote_streams_->RemoveStream(stream);
    observer_->OnRemoveStream(stream);
  }
}

// Runs on the signalling thread for messages posted by this object; the cast is chosen by the
// message id.
void PeerConnection::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case MSG_SET_SESSIONDESCRIPTION_SUCCESS:
      static_cast<SetSessionDescriptionMsg*>(msg->pdata.get())->observer->OnSuccess();
      break;
    case MSG_SET_SESSIONDESCRIPTION_FAILED: {
      auto* data = static_cast<SetSessionDescriptionMsg*>(msg->pdata.get());
      data->observer->OnFailure(data->error);
      break;
    }
    case MSG_GETSTATS: {
      auto* data = static_cast<GetStatsMsg*>(msg->pdata.get());
      data->observer->OnComplete(data->reports);
      break;
    }
    default:
      break;
  }
}

}  // namespace webrtc
