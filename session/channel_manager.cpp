/*
 * Owns the media engine and the voice channels made with it. Create and destroy calls are
 * forwarded to the worker thread and waited for there, and the worker thread keeps the channel
 * list. A creation is reported to the observer after the call returns to the caller's thread.
 */
#include "session/channel_manager.h"

#include <algorithm>

#include "kit/invoke.h"
#include "kit/thread.h"

namespace cricket {

ChannelManager::ChannelManager(std::unique_ptr<MediaEngineInterface> mediaEngine, talk_base::Thread* workerThread)
    : media_engine_(std::move(mediaEngine)), worker_thread_(workerThread) {}

ChannelManager::~ChannelManager() {
  // Terminate touches worker-thread state, so it runs directly when the destructor is already on
  // the worker and through a blocking Invoke otherwise.
  if (worker_thread_->IsCurrent()) {
    Terminate();
  } else {
    talk_base::Invoke(worker_thread_, [this] { Terminate(); });
  }
}

bool ChannelManager::Init() {
  // A repeated Init returns true without initialising the engine again.
  if (initialized_) return true;
  if (!media_engine_ || !media_engine_->Init(worker_thread_)) return false;
  initialized_ = true;
  return true;
}

void ChannelManager::Terminate() {
  // Channels are destroyed before the engine they came from is terminated. The channels are
  // cleared even when Init never succeeded.
  voice_channels_.clear();
  if (initialized_) {
    media_engine_->Terminate();
    initialized_ = false;
  }
}

VoiceChannel* ChannelManager::CreateVoiceChannel(BaseSession* session, const std::string& contentName, bool rtcp,
                                                 int peerId) {
  VoiceChannel* channel =
      talk_base::Invoke(worker_thread_, [&] { return CreateVoiceChannel_w(session, contentName, rtcp); });
  // Back on the calling thread, outside any lock.
  if (channel && channel_manager_observer_)
    channel_manager_observer_->OnChannelManagerChannelCreated(channel->GetChannelId(), peerId);
  return channel;
}

VoiceChannel* ChannelManager::CreateVoiceChannel_w(BaseSession* session, const std::string& contentName, bool rtcp) {
  if (!initialized_) return nullptr;
  VoiceMediaChannel* mediaChannel = media_engine_->CreateChannel();
  if (!mediaChannel) return nullptr;
  auto channel = std::make_unique<VoiceChannel>(worker_thread_, media_engine_.get(), mediaChannel, session,
                                                contentName, rtcp);
  // A channel whose Init fails is destroyed here when the unique_ptr goes out of scope, and the
  // caller gets null.
  if (!channel->Init()) return nullptr;
  voice_channels_.push_back(std::move(channel));
  return voice_channels_.back().get();
}

void ChannelManager::DestroyVoiceChannel(VoiceChannel* channel) {
  if (!channel) return;
  talk_base::Invoke(worker_thread_, [&] { DestroyVoiceChannel_w(channel); });
}

void ChannelManager::DestroyVoiceChannel_w(VoiceChannel* channel) {
  // A pointer that is not in the list changes nothing. The matching channel is destroyed when its
  // unique_ptr is erased.
  voice_channels_.erase(std::remove_if(voice_channels_.begin(), voice_channels_.end(),
                                       [&](auto& c) { return c.get() == channel; }),
                        voice_channels_.end());
}

}  // namespace cricket
