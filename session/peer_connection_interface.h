/*
 * Declares the abstract interfaces through which peer connections are made and driven. A
 * ref-counted factory makes connections, local streams, audio sources and tracks. The connection
 * exposes offer/answer, ICE and stats calls, and moves through SignalingState as descriptions are
 * created and set. Results of description work arrive later on the
 * Create/SetSessionDescriptionObserver objects, and connection events arrive on
 * PeerConnectionObserver. Ref-counted types are held through scoped_refptr, and their protected
 * destructors stop anyone deleting them directly, so only the reference count ends their life.
 */
#pragma once
// The peer-connection API the Conductor uses: factory, connection, observers.
//
// Threads: every PeerConnectionInterface call reaches the connection through
// its proxy, which runs it on the factory's signalling thread while the caller
// waits. Observers are called on the signalling thread.
#include <cstdio>
#include <string>
#include <vector>

#include "kit/jsep.h"
#include "kit/port_allocator.h"
#include "kit/ref_count.h"
#include "session/media_constraints.h"
#include "session/media_stream.h"

namespace talk_base {
class Thread;
}

namespace cricket {
class ChannelManager;
class VideoCapturer;
}

namespace webrtc {

class AudioDeviceModule;
class VideoEncoderFactory;
class VideoDecoderFactory;
// Audio only: video sources and tracks exist as types, never as objects.
class VideoSourceInterface : public talk_base::RefCountInterface {};
class VideoTrackInterface : public talk_base::RefCountInterface {};

// A data channel exposes only its label here.
class DataChannelInterface : public talk_base::RefCountInterface {
 public:
  virtual std::string label() const = 0;
};
struct DataChannelInit {};

class DtmfSenderInterface : public talk_base::RefCountInterface {};

class MediaStreamTrackInterface;

class StatsObserver : public talk_base::RefCountInterface {
 public:
  // One stats report: an id and its statistics as ordered name/value text pairs.
  struct Report {
    std::string id;
    std::vector<std::pair<std::string, std::string>> values;
  };
  // Receives the reports gathered for a GetStats call in a single vector.
  virtual void OnComplete(const std::vector<Report>& reports) = 0;
};

// The kit's create-description callback; a failure names the description type
// ("offer" or "answer") before the error text.
class CreateSessionDescriptionObserver : public talk_base::RefCountInterface {
 public:
  // Takes ownership of desc.
  virtual void OnSuccess(SessionDescriptionInterface* desc) = 0;
  virtual void OnFailure(const std::string& type, const std::string& error) = 0;

 protected:
  // Protected: only a release of the last reference destroys the observer, never a delete through
  // this type.
  ~CreateSessionDescriptionObserver() override = default;
};

class SetSessionDescriptionObserver : public talk_base::RefCountInterface {
 public:
  virtual void OnSuccess() = 0;
  virtual void OnFailure(const std::string& error) = 0;

 protected:
  ~SetSessionDescriptionObserver() override = default;
};

class PeerConnectionInterface : public talk_base::RefCountInterface {
 public:
  // Offer/answer progress. Setting a local or remote offer leaves kStable for the matching
  // have-offer state, a provisional answer gives the pr-answer states, and a final answer returns
  // to kStable.
  enum SignalingState {
    kStable,
    kHaveLocalOffer,
    kHaveLocalPrAnswer,
    kHaveRemoteOffer,
    kHaveRemotePrAnswer,
    kClosed,
  };
  // Combined ICE state, kept beside the separate connection and gathering states below.
  enum IceState {
    kIceNew,
    kIceGathering,
    kIceWaiting,
    kIceChecking,
    kIceConnected,
    kIceCompleted,
    kIceFailed,
    kIceClosed,
  };
  enum IceGatheringState {
    kIceGatheringNew,
    kIceGatheringGathering,
    kIceGatheringComplete,
  };
  enum IceConnectionState {
    kIceConnectionNew,
    kIceConnectionChecking,
    kIceConnectionConnected,
    kIceConnectionCompleted,
    kIceConnectionFailed,
    kIceConnectionDisconnected,
    kIceConnectionClosed,
  };

  // One ICE server entry, with the credentials to use for the server at uri.
  struct IceServer {
    std::string uri;
    std::string username;
    std::string password;  // a secret: never logged
  };
  using IceServers = std::vector<IceServer>;

  // An integer tag given to CreatePeerConnection as peerId and readable or changeable afterwards.
  virtual int GetPeerId() = 0;
  virtual void SetPeerId(int peerId) = 0;
  virtual talk_base::scoped_refptr<StreamCollectionInterface> local_streams() = 0;
  virtual talk_base::scoped_refptr<StreamCollectionInterface> remote_streams() = 0;
  // False when the stream could not be added to the connection.
  virtual bool AddStream(MediaStreamInterface* stream, const MediaConstraintsInterface* constraints) = 0;
  virtual void RemoveStream(MediaStreamInterface* stream) = 0;
  virtual talk_base::scoped_refptr<DtmfSenderInterface> CreateDtmfSender(AudioTrackInterface* track) = 0;
  virtual bool GetStats(StatsObserver* observer, MediaStreamTrackInterface* track) = 0;
  virtual talk_base::scoped_refptr<DataChannelInterface> CreateDataChannel(const std::string& label,
                                                                           const DataChannelInit* config) = 0;
  // The connection owns the returned description, having taken ownership of it in the matching set
  // call.
  virtual const SessionDescriptionInterface* local_description() const = 0;
  virtual const SessionDescriptionInterface* remote_description() const = 0;
  // Results are not returned here: the observer later gets OnSuccess with a description it owns,
  // or OnFailure.
  virtual void CreateOffer(CreateSessionDescriptionObserver* observer,
                           const MediaConstraintsInterface* constraints) = 0;
  virtual void CreateAnswer(CreateSessionDescriptionObserver* observer,
                            const MediaConstraintsInterface* constraints) = 0;
  // Takes ownership of desc. True when the session accepted it; the observer
  // hears of the outcome afterwards (posted to the signalling thread).
  virtual bool SetLocalDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) = 0;
  virtual bool SetRemoteDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) = 0;
  // Replaces the ICE server list of a running connection; false when it is not accepted.
  virtual bool UpdateIce(const IceServers& configuration, const MediaConstraintsInterface* constraints) = 0;
  // Candidates that arrive before the remote description are kept and applied
  // with it.
  virtual bool AddIceCandidate(const IceCandidateInterface* candidate) = 0;
  virtual SignalingState signaling_state() = 0;
  virtual IceState ice_state() = 0;
  virtual IceConnectionState ice_connection_state() = 0;
  virtual IceGatheringState ice_gathering_state() = 0;
  // Ends the connection; the signalling state then reports kClosed.
  virtual void Close() = 0;

 protected:
  ~PeerConnectionInterface() override = default;
};

class PeerConnectionObserver {
 public:
  // Which state OnStateChange reports a change of.
  enum StateType { kSignalingState, kIceState };

  // The pure virtual callbacks must be implemented; the others have empty defaults and are
  // optional.
  virtual void OnError() = 0;
  virtual void OnSignalingChange(PeerConnectionInterface::SignalingState) {}
  virtual void OnStateChange(StateType) = 0;
  virtual void OnAddStream(MediaStreamInterface* stream) = 0;
  virtual void OnRemoveStream(MediaStreamInterface* stream) = 0;
  virtual void OnDataChannel(DataChannelInterface*) {}
  virtual void OnRenegotiationNeeded() {}
  virtual void OnIceConnectionChange(PeerConnectionInterface::IceConnectionState) {}
  virtual void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) {}
  // Each local candidate gathered, to be sent to the remote side for its AddIceCandidate.
  virtual void OnIceCandidate(const IceCandidateInterface* candidate) = 0;
  virtual void OnIceComplete() {}

 protected:
  // Protected and non-virtual: the connection cannot delete the observer, so its lifetime stays
  // with the code that made it.
  ~PeerConnectionObserver() = default;
};

// Makes DTLS identities for a peer connection. With none given, the
// description factory generates one itself.
class DTLSIdentityRequestObserver : public talk_base::RefCountInterface {
 public:
  // The request failed; error is a numeric code.
  virtual void OnFailure(int error) = 0;
  // PEM texts of the certificate and its private key.
  virtual void OnSuccess(const std::string& certificatePem, const std::string& privateKeyPem) = 0;
};

class DTLSIdentityServiceInterface {
 public:
  // Starts making an identity under the given names; the outcome reaches the observer.
  virtual bool RequestIdentity(const std::string& identityName, const std::string& commonName,
                               DTLSIdentityRequestObserver* observer) = 0;
  // Public virtual destructor, unlike the ref-counted interfaces: an owner may delete the service
  // through this type.
  virtual ~DTLSIdentityServiceInterface() = default;
};

class PeerConnectionFactoryInterface : public talk_base::RefCountInterface {
 public:
  // Factory-wide switches, copied in whole by SetOptions.
  struct Options {
    bool disable_encryption = false;
    bool disable_sctp_data_channels = false;
  };

  virtual void SetOptions(const Options& options) = 0;
  // This overload takes the port allocator factory to use; the next one has no such argument.
  virtual talk_base::scoped_refptr<PeerConnectionInterface> CreatePeerConnection(
      int peerId, const PeerConnectionInterface::IceServers& configuration,
      const MediaConstraintsInterface* constraints, PortAllocatorFactoryInterface* allocatorFactory,
      DTLSIdentityServiceInterface* dtlsIdentityService, PeerConnectionObserver* observer) = 0;
  virtual talk_base::scoped_refptr<PeerConnectionInterface> CreatePeerConnection(
      int peerId, const PeerConnectionInterface::IceServers& configuration,
      const MediaConstraintsInterface* constraints, DTLSIdentityServiceInterface* dtlsIdentityService,
      PeerConnectionObserver* observer) = 0;
  virtual talk_base::scoped_refptr<MediaStreamInterface> CreateLocalMediaStream(const std::string& label) = 0;
  virtual talk_base::scoped_refptr<AudioSourceInterface> CreateAudioSource(
      const MediaConstraintsInterface* constraints) = 0;
  // Audio only: no video sources or tracks are made (empty results).
  virtual talk_base::scoped_refptr<VideoSourceInterface> CreateVideoSource(
      cricket::VideoCapturer* capturer, const MediaConstraintsInterface* constraints) = 0;
  virtual talk_base::scoped_refptr<VideoTrackInterface> CreateVideoTrack(const std::string& label,
                                                                         VideoSourceInterface* source) = 0;
  virtual talk_base::scoped_refptr<AudioTrackInterface> CreateAudioTrack(const std::string& label,
                                                                         AudioSourceInterface* source) = 0;
  // Starts writing the audio processing dump into file; the result tells whether it began.
  virtual bool StartAecDump(FILE* file) = 0;

 protected:
  ~PeerConnectionFactoryInterface() override = default;
};

}  // namespace webrtc
