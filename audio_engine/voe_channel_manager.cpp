#include "audio_engine/voe_channel_manager.h"

#include <array>
#include <chrono>

#include "audio_engine/voe_config.h"

namespace webrtc::voe {

ChannelManager::~ChannelManager() { DestroyAllChannels(); }

std::shared_ptr<Channel> ChannelManager::CreateChannel(const Config& config) {
  int32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (channels_.size() + channelsBeingBuilt_ >= kMaxChannels) return nullptr;
    id = ++lastChannelId_;
    ++channelsBeingBuilt_;
  }
  std::shared_ptr<Channel> channel;
  try {
    channel = std::make_shared<Channel>(id, instanceId_, config.Get<AudioCodingModuleFactory>().Create(id));
  } catch (...) {
    std::lock_guard<std::mutex> lock(lock_);
    --channelsBeingBuilt_;
    throw;
  }
  std::lock_guard<std::mutex> lock(lock_);
  --channelsBeingBuilt_;
  channels_.push_back(channel);
  return channel;
}

std::shared_ptr<Channel> ChannelManager::GetChannel(int32_t channelId) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& channel : channels_) {
    if (channel->ChannelId() == channelId) return channel;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Channel>> ChannelManager::GetAllChannels() {
  std::lock_guard<std::mutex> lock(lock_);
  return channels_;
}

size_t ChannelManager::NumOfChannels() {
  std::lock_guard<std::mutex> lock(lock_);
  return channels_.size();
}

bool ChannelManager::DestroyChannel(int32_t channelId) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
      if ((*it)->ChannelId() == channelId) {
        channel = std::move(*it);
        channels_.erase(it);
        break;
      }
    }
  }
  if (!channel) return false;
  DestroyWhenUnused(std::move(channel));
  return true;
}

void ChannelManager::DestroyAllChannels() {
  std::vector<std::shared_ptr<Channel>> channels;
  {
    std::lock_guard<std::mutex> lock(lock_);
    channels.swap(channels_);
  }
  for (auto& channel : channels) DestroyWhenUnused(std::move(channel));
}

void ChannelManager::DestroyWhenUnused(std::shared_ptr<Channel> channel) {
  // No new holder can appear (the channel is out of the list); the others
  // (a sender visit, a control call) hold it for one short call. A visit
  // signals when it ends; a control call does not, so the wait also looks
  // again every millisecond.
  std::unique_lock<std::mutex> lock(lock_);
  while (channel.use_count() > 1) released_.wait_for(lock, std::chrono::milliseconds(1));
  lock.unlock();
  channel.reset();
}

void ChannelManager::ForEachChannel(Visitor& visitor) {
  // Copies of the shared pointers on the stack: the visit runs without the
  // lock and allocates nothing, and every channel lives until its visit ends.
  std::array<std::shared_ptr<Channel>, kMaxChannels> held;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& channel : channels_) held[count++] = channel;
  }
  for (size_t i = 0; i < count; ++i) {
    visitor.Visit(*held[i]);
    held[i].reset();
  }
  // Takes no lock: a destroyer that misses this looks again within 1 ms.
  if (count > 0) released_.notify_all();
}

}  // namespace webrtc::voe
