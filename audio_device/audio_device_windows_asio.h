#pragma once
// The sound-card device on the driver layer: drives one driver at a time,
// always exchanges 16-bit stereo blocks at 48000 Hz with the engine side,
// and runs the card at 48000 Hz, or at 44100 Hz with resampling both ways.
//
// Threads:
// - Init, InitPlayout, InitRecording, the driver-list operations,
//   GetChannelNames and SetSoundCardChannels run on the calling thread.
// - The kit thread that last ran Init past its driver check is the owner
//   thread. StartPlayout, StopPlayout, Terminate and Reset run there: called
//   on another kit thread they are sent to the owner and the caller waits for
//   the result; called from a thread that is not a kit thread (the driver's
//   own thread asking for a reset) they are posted and answer 0.
// - The driver's callback thread runs the buffer switch while holding the
//   process-wide asioMutex_; the channel positions change only under it, and
//   StopPlayout takes it after the driver stopped to be sure no buffer
//   switch still runs. The buffer switch allocates nothing.
// - Destroy the device on its owner thread, or while the owner thread still
//   runs (the destructor then waits for the owner to terminate the device).
#include <speex/speex_resampler.h>

#include <array>
#include <atomic>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio_device/asio_driver_interface.h"
#include "audio_device/audio_device_generic.h"
#include "kit/message.h"
#include "kit/thread.h"

namespace webrtc {

struct AsioStaticData {
  ASIODriverInfo driverInfo;
  long inputChannels = 0;
  long outputChannels = 0;
  long minSize = 0;
  long maxSize = 0;
  long preferredSize = 0;
  long granularity = 0;
  ASIOSampleRate sampleRate = 0;
  bool postOutput = false;  // output-ready supported
  long inputLatency = 0;
  long outputLatency = 0;
  long inputBuffers = 0;
  long outputBuffers = 0;
  ASIOBufferInfo bufferInfos[64];    // inputs first
  ASIOChannelInfo channelInfos[64];  // same positions as bufferInfos
};

class AudioDeviceWindowsAsio : public AudioDeviceGeneric, public talk_base::MessageHandler {
 public:
  static constexpr int kMaxChannelsPerDirection = 32;
  // Frames.
  static constexpr int kMaxFrames = 5760;
  static constexpr int kMaxChannelSamples = 11520;
  static constexpr int kMaxPlayout48kFrames = 28800;

  enum { kMsgTerminate = 9, kMsgStartPlayout = 10, kMsgStopPlayout = 11, kMsgReset = 12 };

  explicit AudioDeviceWindowsAsio(int32_t id);
  ~AudioDeviceWindowsAsio() override;

  // Re-reads the driver registry; whether it lists at least one driver.
  static bool AsioDriversAreAvailable();

  int GetDefaultDriver();
  std::string GetSelectedDriverName();

  virtual void MarkDriverUnavailable(int index);
  virtual bool AnyDriverAvailable();
  virtual bool SelectFirstAvailableDriver();
  virtual bool NotifyIfInitialized();

  static bool IsChannelConnected(const std::string& name);

  // AudioDeviceGeneric
  int32_t ActiveAudioLayer(AudioLayer& audioLayer) const override { return 0; }
  int32_t Init() override;
  int32_t Terminate() override;
  int32_t Reset() override;
  bool Initialized() const override { return initialized_.load(); }
  AudioLayer GetAudioLayer() override { return kWindowsAsio; }

  int16_t PlayoutDevices() override { return 1; }
  int16_t RecordingDevices() override { return 1; }
  int32_t PlayoutDeviceName(uint16_t, char*, char*) override { return 0; }
  int32_t RecordingDeviceName(uint16_t, char*, char*) override { return 0; }

  int GetSelectedDriver() override;
  std::vector<DriverEntry>* GetAvailableDrivers() override;
  std::map<int, std::string> GetChannelNames(bool inputs, bool outputs) override;
  void SelectAsioDriver(int index) override;
  void SetSoundCardChannels(int inputLeft, int inputRight, int outputLeft, int outputRight) override;
  void ShowControlPanel() override;

  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetPlayoutDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t) override { return 0; }

  int32_t PlayoutIsAvailable(bool& available) override {
    available = true;
    return 0;
  }
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override { return playIsInitialized_.load(); }
  int32_t RecordingIsAvailable(bool& available) override {
    available = initialized_.load();
    return 0;
  }
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override { return recIsInitialized_.load(); }

  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playing_.load(); }
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override { return playing_.load(); }

  int32_t SetAGC(bool) override { return 0; }
  bool AGC() const override { return false; }
  int32_t SetWaveOutVolume(uint16_t, uint16_t) override { return 0; }
  int32_t WaveOutVolume(uint16_t&, uint16_t&) const override { return 0; }

  int32_t SpeakerIsAvailable(bool& available) override {
    available = initialized_.load();
    return 0;
  }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return initialized_.load(); }
  int32_t MicrophoneIsAvailable(bool& available) override {
    available = true;
    return 0;
  }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return true; }

  int32_t SpeakerVolumeIsAvailable(bool& available) override {
    available = false;
    return 0;
  }
  int32_t SetSpeakerVolume(uint32_t) override { return 0; }
  int32_t SpeakerVolume(uint32_t&) const override { return 0; }
  int32_t MaxSpeakerVolume(uint32_t&) const override { return 0; }
  int32_t MinSpeakerVolume(uint32_t&) const override { return 0; }
  int32_t SpeakerVolumeStepSize(uint16_t&) const override { return 0; }
  int32_t MicrophoneVolumeIsAvailable(bool& available) override {
    available = false;
    return 0;
  }
  int32_t SetMicrophoneVolume(uint32_t) override { return 0; }
  int32_t MicrophoneVolume(uint32_t&) const override { return 0; }
  int32_t MaxMicrophoneVolume(uint32_t&) const override { return 0; }
  int32_t MinMicrophoneVolume(uint32_t&) const override { return 0; }
  int32_t MicrophoneVolumeStepSize(uint16_t&) const override { return 0; }
  int32_t SpeakerMuteIsAvailable(bool&) override { return 0; }
  int32_t SetSpeakerMute(bool) override { return 0; }
  int32_t SpeakerMute(bool&) const override { return 0; }
  int32_t MicrophoneMuteIsAvailable(bool&) override { return 0; }
  int32_t SetMicrophoneMute(bool) override { return 0; }
  int32_t MicrophoneMute(bool&) const override { return 0; }
  int32_t MicrophoneBoostIsAvailable(bool&) override { return 0; }
  int32_t SetMicrophoneBoost(bool) override { return 0; }
  int32_t MicrophoneBoost(bool&) const override { return 0; }

  int32_t StereoPlayoutIsAvailable(bool& available) override {
    available = true;
    return 0;
  }
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t StereoPlayout(bool& enabled) const override {
    enabled = true;
    return 0;
  }
  int32_t StereoRecordingIsAvailable(bool& available) override {
    available = true;
    return 0;
  }
  int32_t SetStereoRecording(bool) override { return 0; }
  int32_t StereoRecording(bool& enabled) const override {
    enabled = true;
    return 0;
  }

  int32_t SetPlayoutBuffer(BufferType, uint16_t) override { return 0; }
  int32_t PlayoutBuffer(BufferType&, uint16_t&) const override { return 0; }
  int32_t PlayoutDelay(uint16_t&) const override { return 0; }
  int32_t RecordingDelay(uint16_t&) const override { return 0; }
  int32_t CPULoad(uint16_t&) const override { return 0; }

  void SetObserver(AudioDeviceGenericObserver* observer) override { observer_.store(observer); }
  int32_t EnableBuiltInAEC(bool) override { return 0; }
  bool BuiltInAECIsEnabled() const override { return false; }

  bool PlayoutWarning() const override { return false; }
  bool PlayoutError() const override { return false; }
  bool RecordingWarning() const override { return false; }
  bool RecordingError() const override { return false; }
  void ClearPlayoutWarning() override {}
  void ClearPlayoutError() override {}
  void ClearRecordingWarning() override {}
  void ClearRecordingError() override {}

  void AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) override;

  // talk_base::MessageHandler
  void OnMessage(talk_base::Message* msg) override;

  // Driver callbacks (no context: they act on the device constructed last).
  static void BufferSwitch(long index, ASIOBool processNow);
  static ASIOTime* BufferSwitchTimeInfo(ASIOTime* timeInfo, long index, ASIOBool processNow);
  static void SampleRateChanged(ASIOSampleRate rate);
  static long AsioMessages(long selector, long value, void* message, double* opt);

  // For tests and the benchmark.
  long BufferSize() const { return bufferSize_; }
  double CardSampleRate() const { return asio_.sampleRate; }
  void GetSoundCardChannels(int& inputLeft, int& inputRight, int& outputLeft, int& outputRight) const;
  bool HasResamplers() const { return inputResampler_ && outputResampler_; }
  static AudioDeviceWindowsAsio* Instance() { return instance_.load(); }

  // Runs one buffer switch for buffer half `index` (the driver's callback
  // path, under asioMutex_).
  void ProcessBuffer(long index);

 private:
  struct ResamplerDeleter {
    void operator()(SpeexResamplerState* s) const { speex_resampler_destroy(s); }
  };
  using Resampler = std::unique_ptr<SpeexResamplerState, ResamplerDeleter>;

  // Init past its first checks: loads the selected driver, falling back
  // over the others that are still available.
  int32_t InitSelectedDriver();
  // Bodies of the owner-thread operations.
  int32_t StartPlayoutOnOwner();
  int32_t StopPlayoutOnOwner();
  int32_t TerminateOnOwner();
  int32_t ResetOnOwner();
  bool IsOwnerThread() const;
  // Sends msgId to the owner thread and waits for its result (-1 when the
  // owner thread no longer runs).
  int32_t SendToOwner(uint32_t msgId);

  int32_t InitAsioStaticData();
  void CreateResamplers();
  ASIOError CreateAsioBuffers();
  void SelectDefaultChannels();
  bool ValidChannelPositions(int inputLeft, int inputRight, int outputLeft, int outputRight) const;
  void ClearOutputs();
  void NotifyInitializeFailed(int index);

  // Callback path.
  void CopyInputChannels(long index);
  void DeliverRecordedAudio();
  void FetchPlayoutAudio();
  void WriteOutputChannels(long index);

  static boost::recursive_timed_mutex& asioMutex_;
  static std::atomic<AudioDeviceWindowsAsio*> instance_;

  const int32_t id_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> playIsInitialized_{false};
  std::atomic<bool> recIsInitialized_{false};

  int inputLeft_ = -1;
  int inputRight_ = -1;
  int outputLeft_ = -1;
  int outputRight_ = -1;
  long bufferSize_ = 0;
  bool cardAt48k_ = true;

  int selectedDriver_ = -1;
  std::unique_ptr<std::vector<DriverEntry>> drivers_;
  AsioStaticData asio_{};
  // Written by Init on the owner, read by every thread that asks for an
  // owner-thread operation (the driver's own thread among them).
  std::atomic<talk_base::Thread*> ownerThread_{nullptr};
  ASIOCallbacks callbacks_{};
  AudioDeviceBuffer* audioBuffer_ = nullptr;
  std::atomic<AudioDeviceGenericObserver*> observer_{nullptr};
  Resampler inputResampler_;
  Resampler outputResampler_;

  // Audio path blocks (fixed capacity; interleaved stereo where named block).
  std::array<int16_t, 2 * kMaxFrames> playoutBlock_{};
  std::array<int16_t, kMaxChannelSamples> playLeft_{};
  std::array<int16_t, kMaxChannelSamples> playRight_{};
  std::array<int16_t, 2 * kMaxFrames> captureBlock_{};
  std::array<int16_t, kMaxChannelSamples> captureLeft_{};
  std::array<int16_t, kMaxChannelSamples> captureRight_{};
  std::array<int16_t, 2 * kMaxFrames> resampledCapture_{};
  std::array<int16_t, 2 * kMaxPlayout48kFrames> playout48k_{};
  // 44100 Hz playout: engine frames fetched but not yet resampled, and the
  // fraction of a 48000 Hz frame owed to the next request (in 1/44100 units).
  uint32_t pending48kFrames_ = 0;
  uint32_t pending48kOffset_ = 0;
  uint64_t playRemainder_ = 0;
};

}  // namespace webrtc
