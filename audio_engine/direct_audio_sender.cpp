#include "audio_engine/direct_audio_sender.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/logging.h"
#include "common/message_codes.h"
#include "common/realtime_priority.h"

namespace quvo::audio {

using quvo::logging::Log;

namespace {

// Flags of one channel as the sender needs them.
bool Receives(const SendChannel& channel) { return channel.Sending() && !channel.InputIsOnHold(); }

class AnySendingVisitor : public SendChannelRegistry::Visitor {
 public:
  void Visit(SendChannel& channel) override {
    if (!found && Receives(channel)) found = true;
  }
  bool found = false;
};

}  // namespace

// Hands one encoded frame to every channel that receives it; lives on the
// sender thread's stack, so the walk allocates nothing.
class DirectAudioSender::SendVisitor : public SendChannelRegistry::Visitor {
 public:
  SendVisitor(DirectAudioSender* sender, int length, uint32_t timestamp)
      : sender_(sender), length_(length), timestamp_(timestamp) {}
  void Visit(SendChannel& channel) override {
    if (!Receives(channel)) return;
    const int pt = channel.SendPayloadType();
    // The peer's own number for Opus: a peer that maps Opus to another
    // payload type than ours still decodes what it gets.
    if (pt >= 0 && pt <= 127) {
      channel.SendData(static_cast<uint8_t>(pt), timestamp_, sender_->packet_, static_cast<size_t>(length_));
    } else if (!sender_->pltypeWarning_) {
      Log(quvo::logging::Error,
          "DirectAudioSender::EncodeAndSend() - Receiver (Channel ID=" + std::to_string(channel.ChannelId()) +
              ") does not support the required pltype",
          FILLOG);
      sender_->pltypeWarning_ = true;
    }
  }

 private:
  DirectAudioSender* sender_;
  int length_;
  uint32_t timestamp_;
};

DirectAudioSender::DirectAudioSender(SendChannelRegistry* registry, uint32_t firstTimestamp, bool ownThread)
    : registry_(registry), timestamp_(firstTimestamp), ownThread_(ownThread) {
  int error = OPUS_OK;
  encoder_.reset(opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
  if (error != OPUS_OK || encoder_ == nullptr) {
    encoder_.reset();
    Log(quvo::logging::Error,
        "DirectAudioSender::DirectAudioSender() - The Opus encoder could not be created (" + std::to_string(error) +
            "); nothing will be sent",
        FILLOG);
  } else {
    opus_encoder_ctl(encoder_.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  }
  sem_init(&wake_, 0, 0);
}

DirectAudioSender::~DirectAudioSender() {
  stop_.store(true);
  sem_post(&wake_);
  if (threadStarted_.load(std::memory_order_acquire) && thread_.joinable()) thread_.join();
  sem_destroy(&wake_);
}

void DirectAudioSender::StartThread() {
  // Once per sender, when a refresh first finds a channel sending: a sender
  // nobody sends through (the sound-clip engine's) has no thread at all. Not
  // from Push: a thread made on the capture callback allocates, clones and
  // may throw there, and would inherit its real-time scheduling.
  if (!ownThread_ || threadStarted_.load(std::memory_order_relaxed)) return;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Tried once only: nothing will be sent, and the ring just fills.
  }
  threadStarted_.store(true, std::memory_order_release);
}

void DirectAudioSender::Push(const int16_t* samples, int frames) {
  if (encoder_ == nullptr || samples == nullptr || frames <= 0) return;
  // Nothing is buffered while nobody sends, so the timestamp stands still.
  if (!anySending_.load(std::memory_order_acquire)) return;
  int samplesToWrite = std::min(frames, kRingSamples) * 2;
  const int surplus = samplesToWrite - ring_.WriteAvailable();
  if (surplus > 0) samplesToWrite -= (surplus + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
  if (samplesToWrite > 0) ring_.Write(samples, samplesToWrite);
  if (ring_.ReadAvailable() >= kFrameSamples) sem_post(&wake_);
}

bool DirectAudioSender::AnyChannelSending() {
  if (registry_ == nullptr) return false;
  AnySendingVisitor visitor;
  registry_->ForEachChannel(visitor);
  return visitor.found;
}

void DirectAudioSender::RefreshSendingState() {
  std::lock_guard<std::mutex> lock(refreshLock_);
  const bool sending = AnyChannelSending();
  // Before Push can buffer the first frame.
  if (sending) StartThread();
  anySending_.store(sending, std::memory_order_release);
}

int DirectAudioSender::ProcessPending() {
  if (ownThread_) return 0;  // the sender's thread owns the ring's read side
  int frames = 0;
  while (encoder_ != nullptr && ring_.ReadAvailable() >= kFrameSamples) {
    EncodeAndSend();
    ++frames;
  }
  return frames;
}

void DirectAudioSender::Run() {
  pthread_setname_np(pthread_self(), "VoiceSender");
  // Woken by the capture callback for every frame: as prompt as the sound
  // card's own threads where the system allows it.
  quvo::utilities::TryRealtimePriority("VoiceSender");
  while (!stop_.load()) {
    // No deadline: the capture thread posts for every full frame and the
    // destructor posts to stop; a sender nobody sends through sleeps.
    while (sem_wait(&wake_) != 0 && errno == EINTR) {
    }
    if (stop_.load()) break;
    // While frames flow, every frame also checks who sends (control threads
    // refresh at once after a start or stop; this is the safety net).
    RefreshSendingState();
    while (!stop_.load() && ring_.ReadAvailable() >= kFrameSamples) EncodeAndSend();
  }
}

void DirectAudioSender::EncodeAndSend() {
  if (encoder_ == nullptr || ring_.ReadAvailable() < kFrameSamples) return;
  ring_.Read(pcm_, kFrameSamples);
  const uint32_t timestamp = timestamp_.load(std::memory_order_relaxed);
  const int n = opus_encode(encoder_.get(), pcm_, kFrameFrames, packet_, kMaxPacketBytes);
  if (n > 0) {
    SendVisitor visitor(this, n, timestamp);
    if (registry_ != nullptr) registry_->ForEachChannel(visitor);
  }
  // Advances with every frame taken from the ring, encoded or not (modulo
  // 2^32 by unsigned arithmetic).
  timestamp_.store(timestamp + kFrameFrames, std::memory_order_relaxed);
  encodedFrames_.fetch_add(1);
}

}  // namespace quvo::audio
