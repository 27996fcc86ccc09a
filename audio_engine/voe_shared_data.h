#pragma once
// What the voice engine's interfaces share: the engine's lock, its
// statistics, its channels, the sound card module, the audio processing,
// the process thread and the mixer.
//
// Threads: the module, the audio processing and the layer change only under
// the engine's lock (Init, Terminate); readers on other control threads take
// it too. The channel manager and the statistics are safe on any thread.
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio_device/audio_device_module.h"
#include "audio_engine/voe_channel_manager.h"
#include "audio_engine/voe_statistics.h"
#include "kit/process_thread.h"
#include "kit/ref_count.h"

namespace quvo::mixer {
class Mixer;
}

namespace webrtc {

class AudioProcessing;

namespace voe {

class SharedData {
 public:
  uint32_t instance_id() const { return instanceId_; }
  Statistics& statistics() { return engineStatistics_; }
  ChannelManager& channel_manager() { return channelManager_; }
  std::recursive_mutex& crit_sec() { return apiCritPtr_; }
  ProcessThread& process_thread() { return moduleProcessThread_; }

  // Under crit_sec().
  AudioDeviceModule* audio_device() { return audioDevice_.get(); }
  void set_audio_device(AudioDeviceModule* audioDevice) { audioDevice_ = audioDevice; }
  AudioProcessing* audio_processing() { return audioProcessing_.get(); }
  // Takes ownership (null releases the current one).
  void set_audio_processing(AudioProcessing* audioProcessing);
  AudioLayer audio_device_layer() const { return audioDeviceLayer_; }
  void set_audio_device_layer(AudioLayer layer) { audioDeviceLayer_ = layer; }

  // The engine's mixer (owned by the base interface, set once at
  // construction, never null afterwards).
  quvo::mixer::Mixer* mixer() const { return mixer_; }
  void set_mixer(quvo::mixer::Mixer* mixer) { mixer_ = mixer; }

  int NumOfSendingChannels();
  int NumOfPlayingChannels();

  // The statistics' setters, for short call sites.
  void SetLastError(int32_t error) const { engineStatistics_.SetLastError(error); }
  void SetLastError(int32_t error, TraceLevel level) const { engineStatistics_.SetLastError(error, level); }
  void SetLastError(int32_t error, TraceLevel level, const char* msg) const {
    engineStatistics_.SetLastError(error, level, msg);
  }

 protected:
  SharedData();
  ~SharedData();

 private:
  struct ProcessingDeleter {
    void operator()(AudioProcessing* apm) const;
  };

  const uint32_t instanceId_;
  std::recursive_mutex apiCritPtr_;
  Statistics engineStatistics_;
  ChannelManager channelManager_;
  talk_base::scoped_refptr<AudioDeviceModule> audioDevice_;
  std::unique_ptr<AudioProcessing, ProcessingDeleter> audioProcessing_;
  AudioLayer audioDeviceLayer_ = kPlatformDefaultAudio;
  quvo::mixer::Mixer* mixer_ = nullptr;
  // Last: stopped (and so joined) first.
  ProcessThread moduleProcessThread_;
};

}  // namespace voe
}  // namespace webrtc
