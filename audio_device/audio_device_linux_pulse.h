#pragma once
// The PulseAudio device (default sink and source, a PulseStream each): serves
// when no sound-card driver is registered. Render and capture threads move
// 10 ms blocks of 16-bit stereo at 48000 Hz; the server's clock paces them.
// A stop cancels the stream's wait, so it never waits for the server.
//
// The server is asked for one 10 ms period of buffering per stream; the
// latency it reports is logged once per stream, half a second after the
// stream's start (when the server has settled its buffers).
//
// A server that goes away during a session (or a sink or source that is
// removed) is noticed by the stream's main loop, which only posts the news
// to the owner thread; there the device logs the loss, closes both sides
// (their threads have ended with the failed stream) and tells the observer
// that no device works, as when a side cannot be opened. A reset opens both
// sides again.
//
// Threads: Init, InitPlayout, InitRecording, Start*, Stop*, Terminate run on
// the caller's thread (the main thread in a session start) and take
// deviceLock_; the observer is told that both sides are initialised after
// the lock is released, on that thread. The kit thread that last opened a
// side (InitPlayout, InitRecording) is the owner thread: the streams' main
// loops post a lost stream to it (OnMessage), and a side opened on a thread
// that is not a kit thread reports no loss. Destroy the device on its owner
// thread, or once that thread no longer runs. The render and capture threads
// never take deviceLock_ (a stop joins them while holding it): they get
// their stream and the device buffer when they are made, and only report
// their start and end under startMutex_. Each side also has a reporter
// thread that logs the stream's latency once; both are joined before the
// stream is freed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "audio_device/audio_device_generic.h"
#include "audio_device/pulse_stream.h"
#include "kit/message.h"
#include "kit/thread.h"

namespace webrtc {

class AudioDeviceLinuxPulse : public AudioDeviceGeneric, public talk_base::MessageHandler {
 public:
  // Owner-thread message: a stream failed (posted by its main loop).
  enum { kMsgStreamLost = 1 };

  static constexpr uint32_t kSampleRate = 48000;
  static constexpr uint32_t kChannels = 2;
  static constexpr uint32_t kBlockFrames = kSampleRate / 100;  // 10 ms

  explicit AudioDeviceLinuxPulse(int32_t id);
  ~AudioDeviceLinuxPulse() override;

  // Always true; tells the observer when both sides are initialised.
  bool NotifyIfInitialized();
  // Tells the observer that the device cannot be opened (driver index -1:
  // there is no other); returns -1.
  int32_t NotifyInitializeFailed();

  int32_t ActiveAudioLayer(AudioLayer& audioLayer) const override {
    audioLayer = kLinuxPulseAudio;
    return 0;
  }
  int32_t Init() override;
  int32_t Terminate() override;
  // Closes both sides and opens them again (the observer is told as at a
  // session start); sides that ran run again. Nothing outside a session
  // (before Init or after Terminate).
  int32_t Reset() override;
  bool Initialized() const override { return initialized_.load(); }
  AudioLayer GetAudioLayer() override { return kLinuxPulseAudio; }

  int16_t PlayoutDevices() override { return 1; }
  int16_t RecordingDevices() override { return 1; }
  int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) override;
  int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) override;
  // Only the default device (index 0) exists.
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetPlayoutDevice(uint16_t index) override { return index == 0 ? 0 : -1; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t index) override { return index == 0 ? 0 : -1; }

  int32_t PlayoutIsAvailable(bool& available) override {
    available = true;
    return 0;
  }
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override { return playIsInitialized_.load(); }
  int32_t RecordingIsAvailable(bool& available) override {
    available = true;
    return 0;
  }
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override { return recIsInitialized_.load(); }

  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playing_.load(); }
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override { return recording_.load(); }

  int32_t SetAGC(bool) override { return 0; }
  bool AGC() const override { return false; }
  int32_t SetWaveOutVolume(uint16_t, uint16_t) override { return -1; }
  int32_t WaveOutVolume(uint16_t&, uint16_t&) const override { return -1; }

  int32_t SpeakerIsAvailable(bool& available) override {
    available = true;
    return 0;
  }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t MicrophoneIsAvailable(bool& available) override {
    available = true;
    return 0;
  }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return true; }

  // Volumes, mute and boost are the server's business here.
  int32_t SpeakerVolumeIsAvailable(bool& available) override {
    available = false;
    return 0;
  }
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t&) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t&) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t&) const override { return -1; }
  int32_t SpeakerVolumeStepSize(uint16_t&) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool& available) override {
    available = false;
    return 0;
  }
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t MicrophoneVolume(uint32_t&) const override { return -1; }
  int32_t MaxMicrophoneVolume(uint32_t&) const override { return -1; }
  int32_t MinMicrophoneVolume(uint32_t&) const override { return -1; }
  int32_t MicrophoneVolumeStepSize(uint16_t&) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool& available) override {
    available = false;
    return 0;
  }
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool&) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool& available) override {
    available = false;
    return 0;
  }
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t MicrophoneMute(bool&) const override { return -1; }
  int32_t MicrophoneBoostIsAvailable(bool& available) override {
    available = false;
    return 0;
  }
  int32_t SetMicrophoneBoost(bool) override { return -1; }
  int32_t MicrophoneBoost(bool&) const override { return -1; }

  int32_t StereoPlayoutIsAvailable(bool& available) override {
    available = true;
    return 0;
  }
  int32_t SetStereoPlayout(bool enable) override { return enable ? 0 : -1; }
  int32_t StereoPlayout(bool& enabled) const override {
    enabled = true;
    return 0;
  }
  int32_t StereoRecordingIsAvailable(bool& available) override {
    available = true;
    return 0;
  }
  int32_t SetStereoRecording(bool enable) override { return enable ? 0 : -1; }
  int32_t StereoRecording(bool& enabled) const override {
    enabled = true;
    return 0;
  }

  int32_t SetPlayoutBuffer(BufferType, uint16_t) override { return 0; }
  int32_t PlayoutBuffer(BufferType& type, uint16_t& sizeMS) const override {
    type = kAdaptiveBufferSize;
    sizeMS = 10;
    return 0;
  }
  // The latencies the server reported when the streams started (10 ms
  // before a start).
  int32_t PlayoutDelay(uint16_t& delayMS) const override {
    delayMS = playDelayMs_.load();
    return 0;
  }
  int32_t RecordingDelay(uint16_t& delayMS) const override {
    delayMS = recDelayMs_.load();
    return 0;
  }
  // The playout stream's latency as the server reports it now (queued
  // audio and the sink's own); -1 without a playout stream.
  int64_t PlayoutLatencyUs();
  int32_t CPULoad(uint16_t& load) const override {
    load = 0;
    return 0;
  }

  void SetObserver(AudioDeviceGenericObserver* observer) override { observer_.store(observer); }

  bool PlayoutWarning() const override { return false; }
  bool PlayoutError() const override { return playError_.load(); }
  bool RecordingWarning() const override { return false; }
  bool RecordingError() const override { return recError_.load(); }
  void ClearPlayoutWarning() override {}
  void ClearPlayoutError() override { playError_.store(false); }
  void ClearRecordingWarning() override {}
  void ClearRecordingError() override { recError_.store(false); }

  void AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) override;

  // talk_base::MessageHandler (owner thread): a lost stream closes both
  // sides and is reported as a device that does not work.
  void OnMessage(talk_base::Message* msg) override;

 private:
  struct Side {
    std::unique_ptr<PulseStream> stream;
    std::thread thread;
    std::thread reporter;
    std::atomic<bool> stop{false};  // written under startMutex_
    std::atomic<uint32_t> blocks{0};  // moved by the stream thread
    bool started = false;  // under startMutex_
    bool ended = false;    // under startMutex_
  };

  void RenderThread(PulseStream* stream, AudioDeviceBuffer* audioBuffer);
  void CaptureThread(PulseStream* stream, AudioDeviceBuffer* audioBuffer);
  void ReportStarted(Side& side);
  void ReportEnded(Side& side);
  // Logs the stream's latency once the stream has moved half a second.
  void ReportLatency(Side& side, PulseStream* stream, bool render);
  // Ends a side's thread (waiting up to 2000 ms, then joining in any case)
  // and frees its stream; -1 when the thread overran the wait.
  int32_t CloseSide(Side& side, const char* op, const char* threadName);
  int32_t StartSide(Side& side, bool render);
  // A stream's main loop thread, with the loop's lock held: hands the loss
  // to the owner thread and returns.
  void OnStreamLost();

  const int32_t id_;
  std::recursive_mutex deviceLock_;
  std::mutex startMutex_;
  std::condition_variable startCv_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> playIsInitialized_{false};
  std::atomic<bool> recIsInitialized_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> playError_{false};
  std::atomic<bool> recError_{false};
  std::atomic<uint16_t> playDelayMs_{10};
  std::atomic<uint16_t> recDelayMs_{10};
  AudioDeviceBuffer* audioBuffer_ = nullptr;
  std::atomic<AudioDeviceGenericObserver*> observer_{nullptr};
  // Written where a side is opened, read by the streams' main loops.
  std::atomic<talk_base::Thread*> ownerThread_{nullptr};
  Side render_;
  Side capture_;
};

}  // namespace webrtc
