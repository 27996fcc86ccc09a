#pragma once
// The voice engine's channels, in creation order, under ids counted from 0.
// It is the network sender's channel registry: a channel is held by shared
// ownership during every visit, and DestroyChannel removes it at once but
// waits until no visit or other holder has it before it is destroyed, so
// the channel is always destroyed on the thread that deletes it.
//
// Threads: CreateChannel, DestroyChannel, DestroyAllChannels on the worker
// thread (under the engine's lock); GetChannel, GetAllChannels and
// ForEachChannel on any thread (ForEachChannel on the network sender's
// thread: it allocates nothing). lock_ is held only to copy the list or to
// add or remove an entry: a channel is built outside it (the sender takes it
// every 10 ms) and published when it is whole. DestroyChannel sleeps on
// released_ until the other holders have let go.
#include <cstddef>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "audio_engine/channel.h"
#include "audio_engine/direct_audio_sender_channels.h"

namespace webrtc {

class Config;

namespace voe {

class ChannelManager : public quvo::audio::SendChannelRegistry {
 public:
  // The most channels at a time (one per peer).
  static constexpr size_t kMaxChannels = 64;

  explicit ChannelManager(uint32_t instanceId) : instanceId_(instanceId) {}
  ~ChannelManager() override;

  // A new channel with the next id and the configuration's audio coding
  // module; null when kMaxChannels live already.
  std::shared_ptr<Channel> CreateChannel(const Config& config);
  // Null for an unknown id.
  std::shared_ptr<Channel> GetChannel(int32_t channelId);
  std::vector<std::shared_ptr<Channel>> GetAllChannels();
  size_t NumOfChannels();

  // False for an unknown id.
  bool DestroyChannel(int32_t channelId);
  void DestroyAllChannels();

  void ForEachChannel(Visitor& visitor) override;

 private:
  // Drops the last reference once every other holder has let go.
  void DestroyWhenUnused(std::shared_ptr<Channel> channel);

  const uint32_t instanceId_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Channel>> channels_;  // under lock_
  int32_t lastChannelId_ = -1;                      // under lock_
  size_t channelsBeingBuilt_ = 0;                   // under lock_
  // Signalled when a visit has let go of its channels.
  std::condition_variable released_;
};

}  // namespace voe
}  // namespace webrtc
