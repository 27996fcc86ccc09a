#pragma once
// The channel manager: owns the media engine and the voice channels of every
// session, and tells its observer which voice-engine channel serves which
// peer.
//
// Threads: constructed on the worker thread (factory initialisation);
// SetObserver on the main thread before the first peer connection;
// CreateVoiceChannel/DestroyVoiceChannel on the signalling thread, which
// sends the work to the worker thread and waits; Init/Terminate on the
// worker thread.
#include <memory>
#include <string>
#include <vector>

#include "kit/message.h"
#include "session/media_engine.h"
#include "session/voice_channel.h"

namespace talk_base {
class Thread;
}

namespace cricket {

class ChannelManagerObserver {
 public:
  // A voice channel (voice-engine channel number) was created for the peer
  // connection of that peer. Signalling thread.
  virtual void OnChannelManagerChannelCreated(int channelId, int peerId) = 0;
};

class ChannelManager : public talk_base::MessageHandler {
 public:
  ChannelManager(std::unique_ptr<MediaEngineInterface> mediaEngine, talk_base::Thread* workerThread);
  ~ChannelManager() override;

  // Initialises the media engine on the calling thread (the worker).
  bool Init();
  void Terminate();
  bool initialized() const { return initialized_; }

  void SetObserver(ChannelManagerObserver* observer) { channel_manager_observer_ = observer; }

  VoiceChannel* CreateVoiceChannel(BaseSession* session, const std::string& contentName, bool rtcp, int peerId);
  void DestroyVoiceChannel(VoiceChannel* channel);

  MediaEngineInterface* media_engine() const { return media_engine_.get(); }
  talk_base::Thread* worker_thread() const { return worker_thread_; }
  void OnMessage(talk_base::Message*) override {}

 private:
  VoiceChannel* CreateVoiceChannel_w(BaseSession* session, const std::string& contentName, bool rtcp);
  void DestroyVoiceChannel_w(VoiceChannel* channel);

  std::unique_ptr<MediaEngineInterface> media_engine_;
  talk_base::Thread* worker_thread_;
  bool initialized_ = false;
  std::vector<std::unique_ptr<VoiceChannel>> voice_channels_;  // worker thread
  ChannelManagerObserver* channel_manager_observer_ = nullptr;
};

}  // namespace cricket
