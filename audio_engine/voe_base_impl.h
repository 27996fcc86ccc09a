#pragma once
// The voice engine's base: owns the engine's one Mixer and serves the sound
// card through it (capture to Mixer::OnRecordedData, playout from
// Mixer::PullPlayout), chooses the sound card's layer, and creates, starts
// and deletes the channels, each with a mixer input under its id.
//
// Threads:
// - The VoEBase operations run on control threads (the worker thread, the
//   session controller's main thread) under the engine's lock, except the
//   observer setters, GetMixer and LastError, which take none.
// - RecordedDataIsAvailable runs on the sound card's capture thread and
//   NeedMorePlayData on its render thread (one thread for the driver layer):
//   neither takes a lock of the engine, allocates or logs; they ask
//   Mixer::IsInitialized first and touch only the mixer and their own
//   conversion buffers (one per direction).
// - OnErrorIsReported and OnWarningIsReported run on the engine's process
//   thread; the engine observer is called there under callbackLock_.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio_device/audio_device_module.h"
#include "audio_engine/voe_base.h"

namespace quvo::mixer {
class Mixer;
}

namespace webrtc {

namespace voe {
class Channel;
class SharedData;
}  // namespace voe

class VoEBaseImpl : public VoEBase, public AudioTransport, public AudioDeviceObserver {
 public:
  // The most frames converted per piece when a device asks in mono.
  static constexpr uint32_t kConversionFrames = 1920;

  int RegisterVoiceEngineObserver(VoiceEngineObserver& observer) override;
  int DeRegisterVoiceEngineObserver() override;
  int SetChannelObserver(ChannelObserver* observer) override;
  int RemoveChannelObserver() override;

  int Init(AudioDeviceModule* externalAdm = nullptr, AudioProcessing* audioproc = nullptr) override;
  AudioProcessing* audio_processing() override;
  int Terminate() override;

  int CreateChannel(const Config& config) override;
  int CreateChannel() override;
  int DeleteChannel(int channel) override;

  int StartReceive(int channel) override;
  int StopReceive(int channel) override;
  int StartPlayout(int channel) override;
  int StopPlayout(int channel) override;
  int StartSend(int channel) override;
  int StopSend(int channel) override;

  int GetVersion(char version[1024]) override;
  int LastError() override;

  int SetNetEQPlayoutMode(int channel, NetEqModes mode) override;
  int GetNetEQPlayoutMode(int channel, NetEqModes& mode) override;

  AudioDeviceGeneric* GetAudioDevice() override;
  quvo::mixer::Mixer* GetMixer() override { return mixer_.get(); }

  // AudioTransport. Blocks of 48000 Hz stereo go to and come from the mixer
  // as they are; mono blocks are converted in pieces; any other rate or
  // format is refused (capture: dropped; playout: -1, so the device plays
  // silence). Never more is read or written than the block the device gave.
  int32_t RecordedDataIsAvailable(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                                  uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                  int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                  uint32_t& newMicLevel) override;
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels, uint32_t samplesPerSec,
                           void* audioSamples, uint32_t& nSamplesOut) override;

  // AudioDeviceObserver.
  void OnErrorIsReported(ErrorCode error) override;
  void OnWarningIsReported(WarningCode warning) override;

  // Blocks refused for their format since construction (diagnostics).
  uint64_t RefusedCaptureBlocks() const { return refusedCapture_.load(); }
  uint64_t RefusedPlayoutBlocks() const { return refusedPlayout_.load(); }

 protected:
  explicit VoEBaseImpl(voe::SharedData* shared);
  ~VoEBaseImpl() override;

 private:
  // Sets up the sound card module for one layer; 0 or -1 (the module of a
  // failed attempt is released).
  int32_t SetUpAudioDeviceModule(AudioLayer layer, AudioDeviceModule* externalAdm);
  void ReleaseAudioDeviceModule();
  int32_t SetUpAudioProcessing(AudioProcessing* audioproc);
  int CreateChannelInternal(const Config& config, bool withMixerInput);
  // Under the engine's lock: the channel, or null with the last error set
  // (engine not initialised, or no such channel: failure is the text).
  std::shared_ptr<voe::Channel> GetInitializedChannel(int channel, const char* failure);
  int32_t StartPlayout();
  int32_t StartSend();
  int32_t StopSend();
  int32_t TerminateInternal();

  voe::SharedData* shared_;
  std::mutex callbackLock_;
  VoiceEngineObserver* voiceEngineObserverPtr_ = nullptr;  // under callbackLock_
  std::atomic<ChannelObserver*> channelObserverPtr_{nullptr};
  std::unique_ptr<quvo::mixer::Mixer> mixer_;

  // Conversion buffers: capture thread, render thread.
  std::unique_ptr<int16_t[]> captureBuffer_;
  std::unique_ptr<int16_t[]> playBuffer_;
  std::atomic<uint64_t> refusedCapture_{0};
  std::atomic<uint64_t> refusedPlayout_{0};
};

}  // namespace webrtc
