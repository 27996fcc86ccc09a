#include "audio_device/audio_device_linux_pulse.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>

#include "audio_device/audio_device_buffer.h"
#include "common/logging.h"
#include "common/realtime_priority.h"

namespace webrtc {

using quvo::logging::Log;
namespace sev = quvo::logging;

namespace {

constexpr auto kStartWait = std::chrono::milliseconds(1000);
constexpr auto kStopWait = std::chrono::milliseconds(2000);
constexpr auto kReportPoll = std::chrono::milliseconds(20);
constexpr uint32_t kSettleBlocks = 50;  // half a second
constexpr size_t kBlockBytes = AudioDeviceLinuxPulse::kBlockFrames * AudioDeviceLinuxPulse::kChannels * 2;
constexpr uint32_t kFrameBytes = AudioDeviceLinuxPulse::kChannels * 2;

void LogLine(sev::severity level, const char* op, const std::string& text) {
  Log(level, std::string("AudioDeviceLinuxPulse::") + op + "() - " + text, FILLOG);
}

std::unique_ptr<PulseStream> OpenStream(pa_stream_direction_t direction, std::string* error,
                                        const std::function<void()>& onLost) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = AudioDeviceLinuxPulse::kSampleRate;
  spec.channels = AudioDeviceLinuxPulse::kChannels;
  // The streams are opened with PA_STREAM_ADJUST_LATENCY: tlength
  // (playback) and fragsize (capture) are the whole latency asked for, the
  // sink's or source's own buffer included. One 10 ms period each; playout
  // is topped up in quarter periods. The capture stream's maxlength is the
  // server's: a source whose own latency is larger than a few periods (one
  // that hands over long blocks) must not overrun it.
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof(attr));  // (uint32_t)-1: the server's default
  if (direction == PA_STREAM_PLAYBACK) {
    attr.tlength = kBlockBytes;
    attr.minreq = kBlockBytes / 4 / kFrameBytes * kFrameBytes;
    attr.prebuf = kBlockBytes / 2 / kFrameBytes * kFrameBytes;
    attr.maxlength = 2 * kBlockBytes;
  } else {
    attr.fragsize = kBlockBytes;
  }
  auto stream = std::make_unique<PulseStream>();
  if (!stream->Open(direction, direction == PA_STREAM_PLAYBACK ? "playout" : "recording", spec, attr, error, onLost)) {
    return nullptr;
  }
  return stream;
}

// Opens the stream on a short-lived thread at real-time priority (when the
// process may have it): the stream's main loop thread, which answers the
// server's requests for more audio, is made by that thread and inherits its
// scheduling, so it keeps pace as the render thread does.
std::unique_ptr<PulseStream> OpenRealtimeStream(pa_stream_direction_t direction, std::string* error,
                                                const std::function<void()>& onLost) {
  std::unique_ptr<PulseStream> stream;
  try {
    std::thread opener([&] {
      quvo::utilities::TryRealtimePriority("pulse_stream");
      stream = OpenStream(direction, error, onLost);
    });
    opener.join();
  } catch (const std::system_error&) {
    stream = OpenStream(direction, error, onLost);
  }
  return stream;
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

int32_t AudioDeviceLinuxPulse::NotifyInitializeFailed() {
  // The one device there is: no other to try.
  if (AudioDeviceGenericObserver* observer = observer_.load()) observer->OnAudioDeviceInitializeFailed(-1);
  return -1;
}

int32_t AudioDeviceLinuxPulse::Reset() {
  Log(sev::Info, "AudioDeviceLinuxPulse::Reset()", FILLOG);
  bool wasPlaying = false, wasRecording = false;
  {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    // Outside a session there is nothing to open again.
    if (!initialized_.load()) return 0;
    wasPlaying = playing_.load();
    wasRecording = recording_.load();
    StopRecording();
    StopPlayout();
  }
  // Both sides afresh (also after a failed start: the server may be there
  // now). The observer hears of either outcome and starts the sides itself.
  if (InitPlayout() != 0 || InitRecording() != 0) return -1;
  if (wasPlaying && !playing_.load() && StartPlayout() != 0) return -1;
  if (wasRecording && !recording_.load() && StartRecording() != 0) return -1;
  return 0;
}

int32_t AudioDeviceLinuxPulse::InitPlayout() {
  Log(sev::Info, "AudioDeviceLinuxPulse::InitPlayout()", FILLOG);
  bool failed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    if (playing_.load()) return -1;
    if (playIsInitialized_.load()) return 0;
    if (!audioBuffer_) {
      LogLine(sev::Warning, "InitPlayout", "AudioDeviceBuffer must be attached before streaming can start");
    }
    std::string error;
    ownerThread_.store(talk_base::Thread::Current());
    render_.stream = OpenRealtimeStream(PA_STREAM_PLAYBACK, &error, [this] { OnStreamLost(); });
    if (render_.stream) {
      playIsInitialized_.store(true);
      LogLine(sev::Info, "InitPlayout", "Render side is now initialized");
    } else {
      LogLine(sev::Error, "InitPlayout", "Failed to open the playout stream: " + error);
      failed = true;
    }
  }
  // Told without the lock, as the success is.
  if (failed) return NotifyInitializeFailed();
  NotifyIfInitialized();
  return 0;
}

int32_t AudioDeviceLinuxPulse::InitRecording() {
  Log(sev::Info, "AudioDeviceLinuxPulse::InitRecording()", FILLOG);
  bool failed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    if (recording_.load()) return -1;
    if (recIsInitialized_.load()) return 0;
    if (!audioBuffer_) {
      LogLine(sev::Warning, "InitRecording", "AudioDeviceBuffer must be attached before streaming can start");
    }
    std::string error;
    ownerThread_.store(talk_base::Thread::Current());
    capture_.stream = OpenRealtimeStream(PA_STREAM_RECORD, &error, [this] { OnStreamLost(); });
    if (capture_.stream) {
      recIsInitialized_.store(true);
      LogLine(sev::Info, "InitRecording", "Capture side is now initialized");
    } else {
      LogLine(sev::Error, "InitRecording", "Failed to open the recording stream: " + error);
      failed = true;
    }
  }
  if (failed) return NotifyInitializeFailed();
  NotifyIfInitialized();
  return 0;
}

int32_t AudioDeviceLinuxPulse::StartSide(Side& side, bool render) {
  const char* op = render ? "StartPlayout" : "StartRecording";
  PulseStream* stream = nullptr;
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
      side.stop.store(false);
    }
    side.blocks.store(0);
    stream = side.stream.get();
    AudioDeviceBuffer* audioBuffer = audioBuffer_;
    try {
      side.thread = std::thread([this, render, stream, audioBuffer] {
        render ? RenderThread(stream, audioBuffer) : CaptureThread(stream, audioBuffer);
      });
    } catch (const std::system_error&) {
      LogLine(sev::Error, op, render ? "Failed to create the playout thread" : "Failed to create the recording thread");
      return -1;
    }
    try {
      side.reporter = std::thread([this, &side, stream, render] { ReportLatency(side, stream, render); });
    } catch (const std::system_error&) {
      LogLine(sev::Warning, op, "Failed to create the latency reporter; the stream runs without it");
    }
  }
  // Waited for without deviceLock_: a stop may end the thread meanwhile.
  std::unique_lock<std::mutex> startLock(startMutex_);
  bool started = startCv_.wait_for(startLock, kStartWait, [&] { return side.started || side.ended; }) && side.started;
  startLock.unlock();
  if (!started) {
    LogLine(sev::Warning, op, render ? "Rendering did not start up properly" : "Capturing did not start up properly");
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(deviceLock_);
  // A stop that came first ended the thread; the side stays stopped.
  if (side.stop.load() || side.stream.get() != stream) {
    LogLine(sev::Warning, op, render ? "Playout was stopped while it started" : "Recording was stopped while it started");
    return -1;
  }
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
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    side.stop.store(true);
  }
  startCv_.notify_all();
  // A thread waiting for the server (a full playout buffer, a source that
  // has not handed over its next block) returns at once.
  if (side.stream) side.stream->Cancel();
  if (!side.thread.joinable()) {
    LogLine(sev::Info, op, "No stream thread is active => close down PulseAudio only");
  } else {
    LogLine(sev::Info, op, std::string("Closing down the ") + threadName + "...");
    std::unique_lock<std::mutex> lock(startMutex_);
    bool ended = startCv_.wait_for(lock, kStopWait, [&] { return side.ended; });
    lock.unlock();
    if (!ended) {
      LogLine(sev::Error, op, std::string("Failed to close down ") + threadName);
      result = -1;
    }
    // Joined in any case: the thread uses the stream and the device buffer.
    // Neither it nor the reporter takes deviceLock_.
    side.thread.join();
    if (ended) LogLine(sev::Info, op, std::string(threadName) + " is now closed");
  }
  if (side.reporter.joinable()) side.reporter.join();
  side.stream.reset();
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

void AudioDeviceLinuxPulse::OnStreamLost() {
  // Nothing else here: the owner may be closing this very stream, which
  // waits for this thread.
  if (talk_base::Thread* owner = ownerThread_.load()) owner->Post(this, kMsgStreamLost);
}

void AudioDeviceLinuxPulse::OnMessage(talk_base::Message* msg) {
  if (msg->message_id != kMsgStreamLost) return;
  {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    // Both streams of a server that went away post; a stop or reset since
    // may also have closed or replaced them.
    std::string reason;
    bool lost = (render_.stream && render_.stream->Failed(&reason)) ||
                (capture_.stream && capture_.stream->Failed(&reason));
    if (!lost) return;
    LogLine(sev::Error, "OnMessage", "The sound server or device was lost (" + reason + "); both sides are closed");
    StopRecording();
    StopPlayout();
  }
  NotifyInitializeFailed();
}

int64_t AudioDeviceLinuxPulse::PlayoutLatencyUs() {
  std::lock_guard<std::recursive_mutex> lock(deviceLock_);
  return render_.stream ? render_.stream->LatencyUs() : -1;
}

void AudioDeviceLinuxPulse::ReportStarted(Side& side) {
  {
    std::lock_guard<std::mutex> startLock(startMutex_);
    side.started = true;
  }
  startCv_.notify_all();
}

void AudioDeviceLinuxPulse::ReportEnded(Side& side) {
  {
    std::lock_guard<std::mutex> startLock(startMutex_);
    side.ended = true;
  }
  startCv_.notify_all();
}

void AudioDeviceLinuxPulse::ReportLatency(Side& side, PulseStream* stream, bool render) {
  const char* op = render ? "StartPlayout" : "StartRecording";
  {
    // The stream is only freed after this thread is joined.
    std::unique_lock<std::mutex> lock(startMutex_);
    while (!side.stop.load() && side.blocks.load() < kSettleBlocks) {
      startCv_.wait_for(lock, kReportPoll);
    }
    if (side.stop.load()) return;
  }
  int64_t latencyUs = stream->LatencyUs();
  if (latencyUs < 0) {
    LogLine(sev::Warning, op, render ? "The server reports no playout latency" : "The server reports no recording latency");
    return;
  }
  (render ? playDelayMs_ : recDelayMs_).store(static_cast<uint16_t>(std::min<int64_t>(latencyUs / 1000, 1000)));
  char text[160];
  std::snprintf(text, sizeof(text), "%s stream latency reported by the server: %.1f ms (period %u ms)",
                render ? "Playout" : "Recording", latencyUs / 1000.0, 1000 * kBlockFrames / kSampleRate);
  LogLine(sev::Info, op, text);
}

void AudioDeviceLinuxPulse::RenderThread(PulseStream* stream, AudioDeviceBuffer* audioBuffer) {
  pthread_setname_np(pthread_self(), "pulse_render");
  quvo::utilities::TryRealtimePriority("pulse_render");
  ReportStarted(render_);
  alignas(16) int16_t block[kBlockFrames * kChannels];
  while (!render_.stop.load()) {
    if (audioBuffer && audioBuffer->RequestPlayoutData(kBlockFrames) >= 0) {
      audioBuffer->GetPlayoutData(block);
    } else {
      std::memset(block, 0, sizeof(block));
    }
    // Blocks while the server's buffer is full: the sink's clock paces us.
    // A stop cancels the wait.
    if (stream->Write(block, sizeof(block)) < 0) {
      if (!render_.stop.load()) playError_.store(true);
      break;
    }
    render_.blocks.fetch_add(1, std::memory_order_relaxed);
  }
  ReportEnded(render_);
}

void AudioDeviceLinuxPulse::CaptureThread(PulseStream* stream, AudioDeviceBuffer* audioBuffer) {
  pthread_setname_np(pthread_self(), "pulse_capture");
  quvo::utilities::TryRealtimePriority("pulse_capture");
  ReportStarted(capture_);
  alignas(16) int16_t block[kBlockFrames * kChannels];
  while (!capture_.stop.load()) {
    // Blocks until the source has handed over the audio; a stop cancels
    // the wait.
    if (stream->Read(block, sizeof(block)) < 0) {
      if (!capture_.stop.load()) recError_.store(true);
      break;
    }
    capture_.blocks.fetch_add(1, std::memory_order_relaxed);
    if (audioBuffer && audioBuffer->SetRecordedBuffer(block, kBlockFrames) == 0) {
      audioBuffer->DeliverRecordedData();
    }
  }
  ReportEnded(capture_);
}

}  // namespace webrtc
