/*
 * Implements the factory that owns the worker and signalling threads and makes peer connections,
 * audio sources, streams and tracks. Setup and teardown of the port allocator factory and channel
 * manager are sent synchronously to the worker thread, while peer connections, audio sources and
 * the echo dump request are made on the signalling thread. Each synchronous request carries its
 * result in message data whose destructor copies the result into the caller's local variable
 * before Send returns. Video requests give null, since only audio is supported.
 */
#include "session/peer_connection_factory.h"

#include <openssl/rand.h>

#include <ctime>

#include "kit/thread.h"
#include "session/peer_connection.h"
#include "session/peer_connection_proxy.h"

namespace webrtc {
namespace {

// Ids for the messages this factory sends to its own threads.
enum : uint32_t {
  MSG_INIT_FACTORY = 1,
  MSG_TERMINATE_FACTORY = 2,
  MSG_CREATE_PEERCONNECTION = 3,
  MSG_CREATE_AUDIOSOURCE = 4,
  MSG_CREATE_VIDEOSOURCE = 5,
  MSG_START_AEC_DUMP = 6,
};

// Message data whose result is copied to the sender's variable when the
// data is freed, which happens before the synchronous Send returns.
struct InitMessageData : talk_base::MessageData {
  explicit InitMessageData(bool* o) : out(o) {}
  ~InitMessageData() override { *out = data; }
  bool data = false;
  bool* out;
};

struct CreatePeerConnectionParams : talk_base::MessageData {
  CreatePeerConnectionParams(int id, const PeerConnectionInterface::IceServers& cfg,
                             const MediaConstraintsInterface* cs, PortAllocatorFactoryInterface* pa,
                             DTLSIdentityServiceInterface* dtls, PeerConnectionObserver* obs)
      : peer_id(id), configuration(cfg), constraints(cs), allocator_factory(pa), dtls_identity_service(dtls),
        observer(obs) {}
  int peer_id;
  talk_base::scoped_refptr<PeerConnectionInterface> peerconnection;
  // Held by reference, which lasts because the sender waits in Send until the handler has run.
  const PeerConnectionInterface::IceServers& configuration;
  const MediaConstraintsInterface* constraints;
  // Null asks CreatePeerConnection_s to use the factory's own allocator factory.
  talk_base::scoped_refptr<PortAllocatorFactoryInterface> allocator_factory;
  DTLSIdentityServiceInterface* dtls_identity_service;
  PeerConnectionObserver* observer;
};

struct CreateAudioSourceParams : talk_base::MessageData {
  explicit CreateAudioSourceParams(const MediaConstraintsInterface* c) : constraints(c) {}
  const MediaConstraintsInterface* constraints;
  talk_base::scoped_refptr<AudioSourceInterface> source;
};

struct StartAecDumpParams : talk_base::MessageData {
  explicit StartAecDumpParams(FILE* f) : file(f) {}
  FILE* file;
  bool result = false;
};

}  // namespace

PeerConnectionFactory::PeerConnectionFactory(talk_base::Thread* workerThread, talk_base::Thread* signalingThread,
                                             AudioDeviceModule* defaultAdm, VideoEncoderFactory* videoEncoderFactory,
                                             VideoDecoderFactory* videoDecoderFactory)
    : signaling_thread_(signalingThread),
      worker_thread_(workerThread),
      default_adm_(defaultAdm),
      video_encoder_factory_(videoEncoderFactory),
      video_decoder_factory_(videoDecoderFactory) {
  // A thread that already runs stays as it is.
  signaling_thread_->Start();
  // Both threads run from construction on, since the synchronous Send calls below need them.
  worker_thread_->Start();
}

PeerConnectionFactory::~PeerConnectionFactory() {
  // Pending messages for the factory are dropped before termination.
  signaling_thread_->Clear(this);
  worker_thread_->Clear(this);
  // Synchronous, so the channel manager and allocator factory are torn down on the worker thread
  // before the factory is freed.
  worker_thread_->Send(this, MSG_TERMINATE_FACTORY);
}

bool PeerConnectionFactory::Initialize() {
  bool result = false;
  // Blocks until the worker thread has run Initialize_w; the message data's destructor then writes
  // its result into result.
  worker_thread_->Send(this, MSG_INIT_FACTORY, new InitMessageData(&result));
  return result;
}

bool PeerConnectionFactory::Initialize_w() {
  unsigned int seed = static_cast<unsigned int>(std::time(nullptr));
  // Adds the current time to the OpenSSL random pool with an entropy estimate of zero.
  RAND_add(&seed, sizeof seed, 0);
  allocator_factory_ = CreateDefaultPortAllocatorFactory();
  // Without an allocator factory the channel manager is never created and initialisation fails.
  if (!allocator_factory_) return false;
  // The media engine: the voice part only; no video engine is made or
  // initialised (audio only).
  channel_manager_ = std::make_unique<cricket::ChannelManager>(cricket::CreateMediaEngine(), worker_thread_);
  // The result of Init decides whether CreatePeerConnectionFactory returns a factory at all.
  return channel_manager_->Init();
}

void PeerConnectionFactory::Terminate_w() {
  // The channel manager goes first, then the allocator factory reference is dropped.
  channel_manager_.reset();
  allocator_factory_ = nullptr;
}

// Runs on the thread the message was sent to: the worker thread for init and terminate, the
// signalling thread for the others.
void PeerConnectionFactory::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case MSG_INIT_FACTORY:
      static_cast<InitMessageData*>(msg->pdata.get())->data = Initialize_w();
      break;
    case MSG_TERMINATE_FACTORY:
      Terminate_w();
      break;
    case MSG_CREATE_PEERCONNECTION: {
      auto* p = static_cast<CreatePeerConnectionParams*>(msg->pdata.get());
      p->peerconnection = CreatePeerConnection_s(p->peer_id, p->configuration, p->constraints,
                                                 p->allocator_factory.get(), p->dtls_identity_service, p->observer);
      break;
    }
    case MSG_CREATE_AUDIOSOURCE: {
      auto* p = static_cast<CreateAudioSourceParams*>(msg->pdata.get());
      p->source = CreateLocalAudioSource(p->constraints);
      break;
    }
    case MSG_CREATE_VIDEOSOURCE:
      break;  // audio only
    case MSG_START_AEC_DUMP: {
      auto* p = static_cast<StartAecDumpParams*>(msg->pdata.get());
      // Always reports failure to the caller of StartAecDump.
      p->result = false;  // the media engine runs no echo canceller to dump
      break;
    }
    default:
      break;
  }
}

talk_base::scoped_refptr<PeerConnectionInterface> PeerConnectionFactory::CreatePeerConnection(
    int peerId, const PeerConnectionInterface::IceServers& configuration,
    const MediaConstraintsInterface* constraints, PortAllocatorFactoryInterface* allocatorFactory,
    DTLSIdentityServiceInterface* dtlsIdentityService, PeerConnectionObserver* observer) {
  // The message data stays owned by the message; the result is read from it
  // through a handle that the handler fills before Send returns.
  talk_base::scoped_refptr<PeerConnectionInterface> result;
  // Extends the parameters with a destructor that copies the new connection into result when the
  // message data is freed.
  struct Params : CreatePeerConnectionParams {
    using CreatePeerConnectionParams::CreatePeerConnectionParams;
    talk_base::scoped_refptr<PeerConnectionInterface>* out = nullptr;
    ~Params() override {
      if (out) *out = peerconnection;
    }
  };
  auto* params = new Params(peerId, configuration, constraints, allocatorFactory, dtlsIdentityService, observer);
  params->out = &result;
  // Blocks until the signalling thread has built the connection; result stays null on failure.
  signaling_thread_->Send(this, MSG_CREATE_PEERCONNECTION, params);
  return result;
}

talk_base::scoped_refptr<PeerConnectionInterface> PeerConnectionFactory::CreatePeerConnection(
    int peerId, const PeerConnectionInterface::IceServers& configuration,
    const MediaConstraintsInterface* constraints, DTLSIdentityServiceInterface* dtlsIdentityService,
    PeerConnectionObserver* observer) {
  // Leaves the allocator choice to the factory's default.
  return CreatePeerConnection(peerId, configuration, constraints, nullptr, dtlsIdentityService, observer);
}

talk_base::scoped_refptr<PeerConnectionInterface> PeerConnectionFactory::CreatePeerConnection_s(
    int peerId, const PeerConnectionInterface::IceServers& configuration,
    const MediaConstraintsInterface* constraints, PortAllocatorFactoryInterface* allocatorFactory,
    DTLSIdentityServiceInterface* dtlsIdentityService, PeerConnectionObserver* observer) {
  // Held by reference so that a failed Initialize frees the connection when pc goes out of scope.
  talk_base::scoped_refptr<PeerConnection> pc(new talk_base::RefCountedObject<PeerConnection>(this));
  if (!pc->Initialize(peerId, configuration, constraints,
                      allocatorFactory ? allocatorFactory : allocator_factory_.get(), dtlsIdentityService, observer))
    return nullptr;
  // Callers receive the proxy, which sends each call over to the signalling thread, not the
  // connection itself.
  return PeerConnectionProxy::Create(signaling_thread_, pc.get());
}

talk_base::scoped_refptr<MediaStreamInterface> PeerConnectionFactory::CreateLocalMediaStream(const std::string& label) {
  // Made on the calling thread, unlike connections and audio sources.
  return CreateMediaStream(label);
}

talk_base::scoped_refptr<AudioSourceInterface> PeerConnectionFactory::CreateAudioSource(
    const MediaConstraintsInterface* constraints) {
  talk_base::scoped_refptr<AudioSourceInterface> result;
  // Same pattern as CreatePeerConnection: the destructor hands the new source to result.
  struct Params : CreateAudioSourceParams {
    using CreateAudioSourceParams::CreateAudioSourceParams;
    talk_base::scoped_refptr<AudioSourceInterface>* out = nullptr;
    ~Params() override {
      if (out) *out = source;
    }
  };
  auto* params = new Params(constraints);
  params->out = &result;
  // Blocks until the signalling thread has made the source.
  signaling_thread_->Send(this, MSG_CREATE_AUDIOSOURCE, params);
  return result;
}

talk_base::scoped_refptr<VideoSourceInterface> PeerConnectionFactory::CreateVideoSource(
    cricket::VideoCapturer*, const MediaConstraintsInterface*) {
  // Always null.
  return nullptr;
}

talk_base::scoped_refptr<VideoTrackInterface> PeerConnectionFactory::CreateVideoTrack(const std::string&,
                                                                                      VideoSourceInterface*) {
  return nullptr;
}

talk_base::scoped_refptr<AudioTrackInterface> PeerConnectionFactory::CreateAudioTrack(const std::string& label,
                                                                                      AudioSourceInterface* source) {
  // Made directly on the calling thread.
  return webrtc::CreateAudioTrack(label, source);
}

bool PeerConnectionFactory::StartAecDump(FILE* file) {
  bool result = false;
  struct Params : StartAecDumpParams {
    using StartAecDumpParams::StartAecDumpParams;
    bool* out = nullptr;
    ~Params() override {
      if (out) *out = result;
    }
  };
  auto* params = new Params(file);
  params->out = &result;
  // Blocks until the signalling thread has handled the request, which always sets false.
  signaling_thread_->Send(this, MSG_START_AEC_DUMP, params);
  return result;
}

talk_base::scoped_refptr<PeerConnectionFactory> CreatePeerConnectionFactory(
    talk_base::Thread* workerThread, talk_base::Thread* signalingThread, AudioDeviceModule* defaultAdm,
    VideoEncoderFactory* encoderFactory, VideoDecoderFactory* decoderFactory) {
  // A ref-counted factory, whose constructor starts both threads.
  talk_base::scoped_refptr<PeerConnectionFactory> factory(new talk_base::RefCountedObject<PeerConnectionFactory>(
      workerThread, signalingThread, defaultAdm, encoderFactory, decoderFactory));
  if (!factory->Initialize()) return nullptr;  // releasing runs termination on the worker
  return factory;
}

}  // namespace webrtc
