#include "audio_device/audio_device_linux_pulse.h"

#include <pthread.h>
#include <pulse/error.h>

#include <chrono>
#include <cstring>

#include "audio_device/audio_device_buffer.h"
#include "common/logging.h"
#include "common/realtime_priority.h"

namespace webrtc {

using quvo::logging::Log;
namespace sev = quvo::logging;

namespace {

constexpr auto kStartWait = std::chrono::milliseconds(1000);
constexpr auto kStopWait = std::chrono::milliseconds(2000);
constexpr size_t kBlockBytes = AudioDeviceLinuxPulse::kBlockFrames * AudioDeviceLinuxPulse::kChannels * 2;

void LogLine(sev::severity level, const char* op, const std::string& text) {
  Log(level, std::string("AudioDeviceLinuxPulse::") + op + "() - " + text, FILLOG);
}

pa_simple* OpenStream(pa_stream_direction_t direction, int* error) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = AudioDeviceLinuxPulse::kSampleRate;
  spec.channels = AudioDeviceLinuxPulse::kChannels;
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof(attr));  // (uint32_t)-1: the server's default
  if (direction == PA_STREAM_PLAYBACK) {
    attr.tlength = 4 * kBlockBytes;  // 40 ms queued at the server
    attr.minreq = kBlockBytes;
    attr.prebuf = kBlockBytes;  // play as soon as one block is there
  } else {
    attr.fragsize = kBlockBytes;
  }
  return pa_simple_new(nullptr, "brindlemoor", direction, nullptr,
                       direction == PA_STREAM_PLAYBACK ? "playout" : "recording", &spec, nullptr, &attr, error);
}

}  // namespace

AudioDeviceLinuxPulse::AudioDeviceLinuxPulse(int32_t id) : id_(id) {}

AudioDeviceLinuxPulse::~AudioDeviceLinuxPulse() { Terminate(); }

void AudioDeviceLinuxPulse::AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock_);
  audioBuffer_ = audioBuffer;
  if (!audioBuffer_) return;
  audioBuffer_->SetRecordingSampleRate(kSampleRate);
  audioBuffer_->SetPlayoutSampleRate(kSampleRate);
  audioBuffer_->SetRecordingChannels(kChannels);
  audioBuffer_->SetPlayoutChannels(kChannels);
}

int32_t AudioDeviceLinuxPulse::PlayoutDeviceName(uint16_t index, char* name, char* guid) {
  if (index != 0) return -1;
  std::strncpy(name, "default", kAdmMaxDeviceNameSize);
  if (guid) guid[0] = '\0';
  return 0;
}

int32_t AudioDeviceLinuxPulse::RecordingDeviceName(uint16_t index, char* name, char* guid) {
  return PlayoutDeviceName(index, name, guid);
}

int32_t AudioDeviceLinuxPulse::Init() {
  Log(sev::Info, "AudioDeviceLinuxPulse::Init()", FILLOG);
  std::lock_guard<std::recursive_mutex> lock(deviceLock_);
  initialized_.store(true);
  return 0;
}

int32_t AudioDeviceLinuxPulse::Terminate() {
  Log(sev::Info, "AudioDeviceLinuxPulse::Terminate()", FILLOG);
  std::lock_guard<std::recursive_mutex> lock(deviceLock_);
  StopRecording();
  StopPlayout();
  initialized_.store(false);
  return 0;
}

bool AudioDeviceLinuxPulse::NotifyIfInitialized() {
  AudioDeviceGenericObserver* observer = observer_.load();
  if (playIsInitialized_.load() && recIsInitialized_.load() && observer) observer->OnAudioDeviceInitialized();
  return true;
}

int32_t AudioDeviceLinuxPulse::InitPlayout() {
  Log(sev::Info, "AudioDeviceLinuxPulse::InitPlayout()", FILLOG);
  {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    if (playing_.load()) return -1;
    if (playIsInitialized_.load()) return 0;
    if (!audioBuffer_) {
      LogLine(sev::Warning, "InitPlayout", "AudioDeviceBuffer must be attached before streaming can start");
    }
    int error = 0;
    render_.stream = OpenStream(PA_STREAM_PLAYBACK, &error);
    if (!render_.stream) {
      LogLine(sev::Error, "InitPlayout", std::string("pa_simple_new() failed: ") + pa_strerror(error));
      return -1;
    }
    playIsInitialized_.store(true);
    LogLine(sev::Info, "InitPlayout", "Render side is now initialized");
  }
  NotifyIfInitialized();
  return 0;
}

int32_t AudioDeviceLinuxPulse::InitRecording() {
  Log(sev::Info, "AudioDeviceLinuxPulse::InitRecording()", FILLOG);
  {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    if (recording_.load()) return -1;
    if (recIsInitialized_.load()) return 0;
    if (!audioBuffer_) {
      LogLine(sev::Warning, "InitRecording", "AudioDeviceBuffer must be attached before streaming can start");
    }
    int error = 0;
    capture_.stream = OpenStream(PA_STREAM_RECORD, &error);
    if (!capture_.stream) {
      LogLine(sev::Error, "InitRecording", std::string("pa_simple_new() failed: ") + pa_strerror(error));
      return -1;
    }
    recIsInitialized_.store(true);
    LogLine(sev::Info, "InitRecording", "Capture side is now initialized");
  }
  NotifyIfInitialized();
  return 0;
}

int32_t AudioDeviceLinuxPulse::StartSide(Side& side, bool render) {
  const char* op = render ? "StartPlayout" : "StartRecording";
  {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    if (!(render ? playIsInitialized_ : recIsInitialized_).load()) {
      LogLine(sev::Error, op,
              render ? "Cannot start playout since it is not initialized"
                     : "Cannot start recording since it is not initialized");
      return -1;
    }
    if (side.thread.joinable()) {
      LogLine(sev::Info, op, render ? "The render thread was already created" : "The capture thread was already created");
      return 0;
    }
    if ((render ? playing_ : recording_).load()) {
      LogLine(sev::Info, op, render ? "Was already playing" : "Was already recording");
      return 0;
    }
    {
      std::lock_guard<std::mutex> startLock(startMutex_);
      side.started = side.ended = false;
    }
    side.stop.store(false);
    try {
      side.thread = std::thread([this, render] { render ? RenderThread() : CaptureThread(); });
    } catch (const std::system_error&) {
      LogLine(sev::Error, op, render ? "Failed to create the playout thread" : "Failed to create the recording thread");
      return -1;
    }
  }
  // The thread takes deviceLock_ before it reports that it started, so it
  // only gets there once the lock above is released.
  std::unique_lock<std::mutex> startLock(startMutex_);
  if (!startCv_.wait_for(startLock, kStartWait, [&] { return side.started; })) {
    LogLine(sev::Warning, op, render ? "Rendering did not start up properly" : "Capturing did not start up properly");
    return -1;
  }
  startLock.unlock();
  (render ? playing_ : recording_).store(true);
  LogLine(sev::Info, op,
          render ? "Rendering audio stream has now started..." : "Capture audio stream has now started...");
  return 0;
}

int32_t AudioDeviceLinuxPulse::StartPlayout() {
  Log(sev::Info, "AudioDeviceLinuxPulse::StartPlayout()", FILLOG);
  return StartSide(render_, true);
}

int32_t AudioDeviceLinuxPulse::StartRecording() {
  Log(sev::Info, "AudioDeviceLinuxPulse::StartRecording()", FILLOG);
  return StartSide(capture_, false);
}

int32_t AudioDeviceLinuxPulse::CloseSide(Side& side, const char* op, const char* threadName) {
  int32_t result = 0;
  if (!side.thread.joinable()) {
    LogLine(sev::Info, op, "No stream thread is active => close down PulseAudio only");
  } else {
    LogLine(sev::Info, op, std::string("Closing down the ") + threadName + "...");
    side.stop.store(true);
    std::unique_lock<std::mutex> lock(startMutex_);
    bool ended = startCv_.wait_for(lock, kStopWait, [&] { return side.ended; });
    lock.unlock();
    if (!ended) {
      LogLine(sev::Error, op, std::string("Failed to close down ") + threadName);
      result = -1;
    }
    // Joined in any case: the thread uses the stream and the device buffer.
    side.thread.join();
    if (ended) LogLine(sev::Info, op, std::string(threadName) + " is now closed");
  }
  if (side.stream) {
    pa_simple_free(side.stream);
    side.stream = nullptr;
  }
  return result;
}

int32_t AudioDeviceLinuxPulse::StopPlayout() {
  Log(sev::Info, "AudioDeviceLinuxPulse::StopPlayout()", FILLOG);
  std::lock_guard<std::recursive_mutex> lock(deviceLock_);
  if (!playIsInitialized_.load()) return 0;
  int32_t result = CloseSide(render_, "StopPlayout", "render thread");
  playIsInitialized_.store(false);
  playing_.store(false);
  return result;
}

int32_t AudioDeviceLinuxPulse::StopRecording() {
  Log(sev::Info, "AudioDeviceLinuxPulse::StopRecording()", FILLOG);
  std::lock_guard<std::recursive_mutex> lock(deviceLock_);
  if (!recIsInitialized_.load()) return 0;
  int32_t result = CloseSide(capture_, "StopRecording", "capture thread");
  recIsInitialized_.store(false);
  recording_.store(false);
  return result;
}

void AudioDeviceLinuxPulse::RenderThread() {
  pthread_setname_np(pthread_self(), "pulse_render");
  quvo::utilities::TryRealtimePriority("pulse_render");
  {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    std::lock_guard<std::mutex> startLock(startMutex_);
    render_.started = true;
  }
  startCv_.notify_all();
  alignas(16) int16_t block[kBlockFrames * kChannels];
  while (!render_.stop.load()) {
    if (audioBuffer_ && audioBuffer_->RequestPlayoutData(kBlockFrames) >= 0) {
      audioBuffer_->GetPlayoutData(block);
    } else {
      std::memset(block, 0, sizeof(block));
    }
    int error = 0;
    // Blocks while the server's buffer is full: the sink's clock paces us.
    if (pa_simple_write(render_.stream, block, sizeof(block), &error) < 0) {
      playError_.store(true);
      break;
    }
  }
  {
    std::lock_guard<std::mutex> startLock(startMutex_);
    render_.ended = true;
  }
  startCv_.notify_all();
}

void AudioDeviceLinuxPulse::CaptureThread() {
  pthread_setname_np(pthread_self(), "pulse_capture");
  quvo::utilities::TryRealtimePriority("pulse_capture");
  {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    std::lock_guard<std::mutex> startLock(startMutex_);
    capture_.started = true;
  }
  startCv_.notify_all();
  alignas(16) int16_t block[kBlockFrames * kChannels];
  while (!capture_.stop.load()) {
    int error = 0;
    if (pa_simple_read(capture_.stream, block, sizeof(block), &error) < 0) {
      recError_.store(true);
      break;
    }
    if (audioBuffer_ && audioBuffer_->SetRecordedBuffer(block, kBlockFrames) == 0) {
      audioBuffer_->DeliverRecordedData();
    }
  }
  {
    std::lock_guard<std::mutex> startLock(startMutex_);
    capture_.ended = true;
  }
  startCv_.notify_all();
}

}  // namespace webrtc
