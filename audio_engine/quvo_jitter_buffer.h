#pragma once
// One voice channel's jitter buffer: received Opus payloads wait in an
// OpusPacketBuffer and are decoded on demand when the mixer pulls the
// channel's audio; a missing packet becomes 10 ms of Opus concealment, and
// after ten misses in a row the output turns to silence until a packet comes.
//
// Threads: RecIn runs on the worker thread (it touches only the packet queue
// and the retire/log hand-offs below). RecOut runs on the sound card's
// callback thread, which alone owns the decoder, the decode scratch, the last
// packet, the miss count and both ends of the decoded-audio ring. The render
// side never logs, allocates or frees: it queues its log records and the
// payload copies it is done with into two lock-free single-producer rings,
// which the worker thread empties at its next RecIn (and the destructor).
//
// Units: a frame is one stereo sample pair at 48000 Hz.
#include <opus.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio_engine/acm_net_eq.h"
#include "audio_engine/opus_packet_buffer.h"
#include "audio_engine/ring_buffered.h"

namespace quvo::audio {

class QuvoJitterBuffer : public webrtc::ACMNetEQ {
 public:
  static constexpr int kRingSamples = 16384;
  static constexpr int kDecodeFrames = 5760;  // 120 ms, the longest Opus packet
  static constexpr int kExtrapolationFrames = 480;
  static constexpr int kMissesBeforeSilence = 10;

  struct Counters {
    uint64_t decodedPackets = 0;
    uint64_t concealments = 0;    // 10 ms concealment steps (before silence)
    uint64_t silenceSteps = 0;    // steps that wrote silence after 10 misses
    uint64_t badPackets = 0;      // packets that did not decode (garbage, empty)
    uint64_t droppedFrames = 0;   // decoded frames the ring had no room for
  };

  QuvoJitterBuffer();
  ~QuvoJitterBuffer() override;

  // Worker thread. Takes the first half of the payload: the legacy module's
  // stereo path hands every Opus payload over written twice.
  int32_t RecIn(const uint8_t* payload, int32_t length, const webrtc::WebRtcRTPHeader& rtpInfo,
                uint32_t receiveTimestamp) override;
  // Render thread. Fills out with frames frames; when the decoder fails the
  // part that could not be produced is left as it was. Always false.
  bool RecOut(int16_t* out, int frames) override;

  // Worker thread: writes the queued log records and frees retired payloads.
  void ServiceWorkerSide();

  // Diagnostics; the counters are atomics (any thread), the rest render thread.
  Counters GetCounters() const;
  webrtc::JitterBufferStatistics GetStatistics() override;
  int MissCount() const { return missCount_; }
  int BufferedFrames() { return ringBuffer_.ReadAvailable() / 2; }
  OpusPacketBuffer& packetBuffer() { return *packetBuffer_; }
  bool HasDecoder() const { return decoder_ != nullptr; }
  // Sequence number of the packet decoded last, -1 before the first.
  int LastDecodedSequenceNumber() const { return lastDecodedSeq_.load(std::memory_order_relaxed); }

 private:
  enum class Event : int32_t { kRecOut, kDecoded, kExtrapolated, kBadPacket, kSilence };
  struct LogRecord {
    Event event;
    int32_t value;
  };
  struct DecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
  };

  // Adds at least n frames to the ring unless the ring is full or the
  // decoder fails; returns the frames added.
  int Decode(int n);
  // One miss: concealment from lastPacket_, or silence after ten misses.
  // Writes into decodeBuffer_; returns frames, negative on decoder error.
  int Conceal(int need);
  void Retire(OpusPacket* packet);
  void Note(Event event, int32_t value);

  RingBuffered ringBuffer_{kRingSamples};
  std::unique_ptr<int16_t[]> decodeBuffer_;
  std::unique_ptr<OpusPacketBuffer> packetBuffer_;
  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder_;
  OpusPacket lastPacket_;
  int extrapolationSize_ = kExtrapolationFrames;
  int missCount_ = 0;

  // Render -> worker hand-offs (single producer, single consumer each).
  static constexpr int kRetireSlots = 64;
  static constexpr int kLogSlots = 1024;
  RingBuffer retireRing_;
  uint8_t* retireStorage_[kRetireSlots] = {};
  RingBuffer logRing_;
  LogRecord logStorage_[kLogSlots] = {};
  std::atomic<uint64_t> lostLogRecords_{0};
  uint64_t badPacketRecords_ = 0;  // worker thread: undecodable payloads noted

  std::atomic<int> lastDecodedSeq_{-1};
  std::atomic<uint64_t> decodedPackets_{0}, concealments_{0}, silenceSteps_{0}, badPackets_{0},
      droppedFrames_{0};
};

}  // namespace quvo::audio
