/*
 * Builds the engine's shared state: each instance takes a process-wide id that its statistics and
 * channel manager are built with, and the destructor stops the process thread before any member is
 * destroyed.
 */
#include "audio_engine/voe_shared_data.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <atomic>

namespace webrtc::voe {

namespace {
// Atomic, so engines created on different threads still get distinct ids; the first engine gets 0.
std::atomic<uint32_t> g_nextInstanceId{0};
}  // namespace

SharedData::SharedData()
    : instanceId_(g_nextInstanceId.fetch_add(1)), engineStatistics_(instanceId_), channelManager_(instanceId_) {}

SharedData::~SharedData() { moduleProcessThread_.Stop(); }

void SharedData::ProcessingDeleter::operator()(AudioProcessing* apm) const { delete apm; }

void SharedData::set_audio_processing(AudioProcessing* audioProcessing) { audioProcessing_.reset(audioProcessing); }

int SharedData::NumOfSendingChannels() {
  int count = 0;
  for (const auto& channel : channelManager_.GetAllChannels()) {
    if (channel->Sending()) ++count;
  }
  return count;
}

int SharedData::NumOfPlayingChannels() {
  int count = 0;
  for (const auto& channel : channelManager_.GetAllChannels()) {
    if (channel->Playing()) ++count;
  }
  return count;
}

}  // namespace webrtc::voe
