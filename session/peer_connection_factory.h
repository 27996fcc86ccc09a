#pragma once
// The root of the media stack: starts the signalling and worker threads,
// initialises the media engine on the worker thread and makes peer
// connections on the signalling thread.
//
// Threads: construct and destroy on any thread (the caller waits while the
// worker runs initialisation and termination); CreatePeerConnection and the
// other factory calls on any thread (the work is sent to the signalling
// thread); channel_manager() after initialisation from any thread.
#include <memory>

#include "kit/message.h"
#include "kit/port_allocator.h"
#include "session/channel_manager.h"
#include "session/peer_connection_interface.h"

namespace webrtc {

class PeerConnectionFactory : public PeerConnectionFactoryInterface, public talk_base::MessageHandler {
 public:
  PeerConnectionFactory(talk_base::Thread* workerThread, talk_base::Thread* signalingThread,
                        AudioDeviceModule* defaultAdm, VideoEncoderFactory* videoEncoderFactory,
                        VideoDecoderFactory* videoDecoderFactory);

  // Sends the initialisation to the worker thread and waits for its result.
  bool Initialize();

  void SetOptions(const Options& options) override { options_ = options; }
  talk_base::scoped_refptr<PeerConnectionInterface> CreatePeerConnection(
      int peerId, const PeerConnectionInterface::IceServers& configuration,
      const MediaConstraintsInterface* constraints, PortAllocatorFactoryInterface* allocatorFactory,
      DTLSIdentityServiceInterface* dtlsIdentityService, PeerConnectionObserver* observer) override;
  talk_base::scoped_refptr<PeerConnectionInterface> CreatePeerConnection(
      int peerId, const PeerConnectionInterface::IceServers& configuration,
      const MediaConstraintsInterface* constraints, DTLSIdentityServiceInterface* dtlsIdentityService,
      PeerConnectionObserver* observer) override;
  talk_base::scoped_refptr<MediaStreamInterface> CreateLocalMediaStream(const std::string& label) override;
  talk_base::scoped_refptr<AudioSourceInterface> CreateAudioSource(
      const MediaConstraintsInterface* constraints) override;
  talk_base::scoped_refptr<VideoSourceInterface> CreateVideoSource(
      cricket::VideoCapturer* capturer, const MediaConstraintsInterface* constraints) override;
  talk_base::scoped_refptr<VideoTrackInterface> CreateVideoTrack(const std::string& label,
                                                                 VideoSourceInterface* source) override;
  talk_base::scoped_refptr<AudioTrackInterface> CreateAudioTrack(const std::string& label,
                                                                 AudioSourceInterface* source) override;
  bool StartAecDump(FILE* file) override;

  cricket::ChannelManager* channel_manager() { return channel_manager_.get(); }
  talk_base::Thread* signaling_thread() { return signaling_thread_; }
  talk_base::Thread* worker_thread() { return worker_thread_; }
  const Options& options() const { return options_; }

  void OnMessage(talk_base::Message* msg) override;

 protected:
  ~PeerConnectionFactory() override;

 private:
  bool Initialize_w();
  void Terminate_w();
  talk_base::scoped_refptr<PeerConnectionInterface> CreatePeerConnection_s(
      int peerId, const PeerConnectionInterface::IceServers& configuration,
      const MediaConstraintsInterface* constraints, PortAllocatorFactoryInterface* allocatorFactory,
      DTLSIdentityServiceInterface* dtlsIdentityService, PeerConnectionObserver* observer);

  bool owns_ptrs_ = false;  // the threads belong to the caller
  talk_base::Thread* signaling_thread_;
  talk_base::Thread* worker_thread_;
  Options options_;
  talk_base::scoped_refptr<PortAllocatorFactoryInterface> allocator_factory_;
  AudioDeviceModule* default_adm_;
  std::unique_ptr<cricket::ChannelManager> channel_manager_;
  VideoEncoderFactory* video_encoder_factory_;
  VideoDecoderFactory* video_decoder_factory_;
};

// Starts the threads, initialises on the worker thread; empty on failure.
talk_base::scoped_refptr<PeerConnectionFactory> CreatePeerConnectionFactory(
    talk_base::Thread* workerThread, talk_base::Thread* signalingThread, AudioDeviceModule* defaultAdm,
    VideoEncoderFactory* encoderFactory, VideoDecoderFactory* decoderFactory);

}  // namespace webrtc
