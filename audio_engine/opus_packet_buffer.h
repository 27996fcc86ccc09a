#pragma once
// The packet queue of one voice channel's jitter buffer: received Opus
// payloads ordered by RTP sequence number (wrap-aware), released one per 10 ms
// decode step when the expected sequence number has caught up with them.
//
// Threads: Insert (and FlushDeferredLog) run on the worker thread that
// receives RTP; Get runs on the sound card's callback thread. lock_ is the only
// lock between them and is held only for a few heap operations: Get never
// logs, allocates or frees memory; what it has to report is written by the
// worker thread on its next Insert.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/locks.h"

namespace quvo::audio {

// A 16-bit RTP sequence number ordered with wrap-around: a is older than b
// when b is ahead of a by less than 16000 in plain numbers, or a is ahead of b
// by 16000 or more (taken as a wrap).
class SequenceNumber {
 public:
  static constexpr int kWrapDistance = 16000;

  constexpr SequenceNumber(uint16_t value = 0) : value_(value) {}
  constexpr uint16_t value() const { return value_; }
  SequenceNumber operator++(int) {
    SequenceNumber old = *this;
    value_ = static_cast<uint16_t>(value_ + 1);
    return old;
  }
  // Steps forward from `from` to `to`, modulo 65536.
  static constexpr uint16_t Forward(SequenceNumber from, SequenceNumber to) {
    return static_cast<uint16_t>(to.value_ - from.value_);
  }

  friend constexpr bool operator<(SequenceNumber a, SequenceNumber b) {
    if (b.value_ > a.value_) return b.value_ - a.value_ < kWrapDistance;
    if (b.value_ < a.value_) return a.value_ - b.value_ >= kWrapDistance;
    return false;
  }
  friend constexpr bool operator<=(SequenceNumber a, SequenceNumber b) { return a == b || a < b; }
  friend constexpr bool operator==(SequenceNumber a, SequenceNumber b) { return a.value_ == b.value_; }

 private:
  uint16_t value_;
};

// One received payload; the holder (queue, then jitter buffer) owns the copy.
struct OpusPacket {
  std::unique_ptr<uint8_t[]> data;
  int length = 0;  // bytes
  SequenceNumber sequenceNumber;
  uint32_t timestamp = 0;  // carried, not used for ordering
  uint32_t ssrc = 0;       // the stream it belongs to
};

class OpusPacketBuffer {
 public:
  static constexpr unsigned kTargetSize = 1;
  static constexpr int kLogInterval = 600;  // Get calls between two size records
  // A new packet this far (plain 16-bit distance) from the oldest queued one
  // empties the queue.
  static constexpr int kFlushDistanceMin = 1001;
  static constexpr int kFlushDistanceMax = SequenceNumber::kWrapDistance - 1;
  // A queued packet at most this many steps ahead of the expectation is held
  // back (the gap is concealed, a late packet may still fill it); one further
  // ahead, or one that the expectation has overrun by more than this, makes
  // the expectation jump to it. Keeps a paused or restarted sender from
  // being held back for minutes.
  static constexpr int kMaxHoldBack = 5;
  // A packet at most this many steps behind the last one handed out (the same
  // number included) is a duplicate or came too late to be played in order,
  // and is dropped; one further behind is taken as a new stream. A packet
  // under another SSRC than the stream played so far starts a new stream at
  // once, wherever its numbers lie: what was queued of the old stream goes,
  // and the expectation starts again from the new stream's first packet.
  static constexpr int kLateWindow = 100;

  struct Counters {
    uint64_t inserted = 0;
    uint64_t handedOut = 0;
    uint64_t droppedBySize = 0;    // oldest dropped to keep the queue short
    uint64_t droppedByFlush = 0;   // dropped by the distance rule
    uint64_t duplicates = 0;       // same number queued or just handed out
    uint64_t late = 0;             // behind what was already handed out
    uint64_t resyncs = 0;          // expectation moved to the queue
    uint64_t newStreams = 0;       // SSRC changes
  };

  OpusPacketBuffer();
  virtual ~OpusPacketBuffer();
  OpusPacketBuffer(const OpusPacketBuffer&) = delete;
  OpusPacketBuffer& operator=(const OpusPacketBuffer&) = delete;

  // Worker thread: takes over the packet and its payload copy.
  virtual void Insert(OpusPacket packet);
  // Render thread: true when a packet was handed out (its payload copy now
  // belongs to the caller). Advances the expectation by one on every call.
  // out should hold no payload (it would be freed here, on the render thread).
  virtual bool Get(OpusPacket* out);

  // Worker thread: writes the size record that Get asked for, if any.
  void FlushDeferredLog();

  // Diagnostics; any thread.
  size_t Size();
  Counters GetCounters();
  bool Started();
  uint16_t NextSequenceNumber();

 private:
  struct Older;  // heap order: the oldest packet on top

  // Under lock_. Returns true when the distance rule emptied the queue.
  bool MaintainBufferSize(SequenceNumber s);
  void DropOldest(unsigned keep, uint64_t* counter);
  void LogState();
  bool IsDuplicateLocked(SequenceNumber s) const;
  // Under lock_: forgets the stream played so far. True when one was known.
  bool StartStreamLocked(uint32_t ssrc);

  std::vector<OpusPacket> packets_;  // a heap, see Older
  unsigned targetSize_ = kTargetSize;
  webrtc::RWLockWrapper lock_;
  SequenceNumber nextSequenceNumber_;
  bool ready_ = false;
  bool started_ = false;
  int logCounter_ = 0;
  SequenceNumber lastHandedOut_;
  bool handedOutAny_ = false;
  bool streamKnown_ = false;
  uint32_t ssrc_ = 0;
  Counters counters_;
  // Queue size Get wants logged, or -1; set by Get, taken by the worker.
  std::atomic<int> pendingStateLog_{-1};
};

}  // namespace quvo::audio
