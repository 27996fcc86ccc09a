#pragma once
// The network sender: encodes the send mix once, in 10 ms Opus frames, and
// hands every packet to each voice channel that is sending. One encoder
// serves all peers; the channels only packetise and transmit.
//
// Threads: Push runs on the capture thread and only reads an atomic flag,
// writes the ring and posts a semaphore (no lock, allocation, thread start
// or message post there). Control threads call RefreshSendingState after
// every start, stop or removal of a channel, which is what lets a silent
// sender see the first channel start; the first refresh that finds a
// channel sending starts the sender's own thread, once, before it lets Push
// buffer (a sender nobody sends through never has one). That thread, joined
// by the destructor, asks for real-time scheduling as the sound card's
// threads do, sleeps until the capture thread posts a full frame (no
// deadline: an idle sender never wakes), encodes and calls the channels, and
// refreshes the "some channel is sending" flag at each wake. Refreshes take
// refreshLock_ (never the capture thread), so a walk that began before a
// channel started cannot store its stale answer over a later one. The ring
// is the only data the capture thread and the sender's thread both touch.
//
// Units: samples are interleaved 16-bit stereo at 48000 Hz; a frame is one
// stereo pair; RTP timestamps count frames.
#include <opus.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "audio_engine/direct_audio_sender_channels.h"
#include "audio_engine/mixer_node.h"
#include "audio_engine/ring_buffered.h"

namespace quvo::audio {

class DirectAudioSender : public quvo::mixer::MixerOutput {
 public:
  static constexpr int kRingSamples = 2880;
  static constexpr int kFrameFrames = 480;                 // 10 ms
  static constexpr int kFrameSamples = 2 * kFrameFrames;   // 960
  static constexpr int kMaxPacketBytes = 256;
  static constexpr uint32_t kFirstTimestamp = 3632218015u;  // 0xD87F3F9F

  // registry: not owned, must outlive the sender. firstTimestamp: the RTP
  // timestamp of the first frame. Without its own thread (ownThread false)
  // the owner calls RefreshSendingState and ProcessPending from one thread
  // of its own instead (benchmarks, single-threaded drivers).
  explicit DirectAudioSender(SendChannelRegistry* registry, uint32_t firstTimestamp = kFirstTimestamp,
                             bool ownThread = true);
  ~DirectAudioSender() override;
  DirectAudioSender(const DirectAudioSender&) = delete;
  DirectAudioSender& operator=(const DirectAudioSender&) = delete;

  // Capture thread ("Send Mixdown"): buffers the block while some channel
  // sends. When the sender has fallen behind and the block does not fit, its
  // end is dropped in whole 10 ms frames (all of it if need be): a part of a
  // frame left in the ring would delay every later frame by that much for
  // the rest of the stream.
  void Push(const int16_t* samples, int frames) override;

  // Walks the registry: true when some channel sends and its input is not on
  // hold. Not for the capture thread.
  bool AnyChannelSending();
  // Control thread: updates the flag Push reads (after a channel started,
  // stopped sending or went away); starts the sender's thread the first time
  // a channel sends.
  void RefreshSendingState();

  // Only for a sender built without its own thread: encodes and sends every
  // full frame buffered now; returns the number of frames.
  int ProcessPending();

  // Diagnostics; any thread.
  bool HasEncoder() const { return encoder_ != nullptr; }
  bool ThreadStarted() const { return threadStarted_.load(); }
  int BufferedSamples() { return ring_.ReadAvailable(); }
  uint64_t EncodedFrames() const { return encodedFrames_.load(); }
  uint32_t NextTimestamp() const { return timestamp_.load(); }

 private:
  struct EncoderDeleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
  };
  class SendVisitor;

  void Run();
  // Under refreshLock_: starts the sender's thread the first time.
  void StartThread();
  // Sender thread: one 10 ms frame from the ring, encoded once and sent to
  // every sending channel.
  void EncodeAndSend();

  RingBuffered ring_{kRingSamples};
  SendChannelRegistry* registry_;
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
  std::atomic<uint32_t> timestamp_;
  bool pltypeWarning_ = false;  // sender thread
  int16_t pcm_[kFrameSamples] = {};
  uint8_t packet_[kMaxPacketBytes] = {};
  std::mutex refreshLock_;  // one walk and its store at a time
  std::atomic<bool> anySending_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> encodedFrames_{0};
  sem_t wake_;
  const bool ownThread_;
  std::atomic<bool> threadStarted_{false};  // set once the start was tried
  std::thread thread_;  // written once under refreshLock_, joined by the destructor
};

}  // namespace quvo::audio
