#include "audio_engine/opus_packet_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/logging.h"
#include "common/message_codes.h"

namespace quvo::audio {

using quvo::logging::Log;

// std heap functions keep the "largest" element on top; the largest here is
// the oldest packet, so a packet ranks below another when it is newer.
struct OpusPacketBuffer::Older {
  bool operator()(const OpusPacket& a, const OpusPacket& b) const {
    return b.sequenceNumber < a.sequenceNumber;
  }
};

OpusPacketBuffer::OpusPacketBuffer() {
  // The queue holds at most two packets after an insert; the reserve means
  // neither side reallocates in normal operation.
  packets_.reserve(8);
}

OpusPacketBuffer::~OpusPacketBuffer() = default;  // frees the queued copies

void OpusPacketBuffer::Insert(OpusPacket packet) {
  bool flushed = false;
  bool duplicate = false;
  bool late = false;
  bool newStream = false;
  const SequenceNumber s = packet.sequenceNumber;
  const uint32_t ssrc = packet.ssrc;
  {
    webrtc::WriteLockScoped lock(lock_);
    ++counters_.inserted;
    if (!streamKnown_ || ssrc != ssrc_) newStream = StartStreamLocked(ssrc);
    if (handedOutAny_ && SequenceNumber::Forward(s, lastHandedOut_) < kLateWindow) {
      // Already played (or older than what was): playing it now would put
      // 10 ms of audio out of order.
      duplicate = s == lastHandedOut_;
      late = !duplicate;
      ++(duplicate ? counters_.duplicates : counters_.late);
    } else if (IsDuplicateLocked(s)) {
      duplicate = true;
      ++counters_.duplicates;
    } else {
      flushed = MaintainBufferSize(s);
      packets_.push_back(std::move(packet));
      std::push_heap(packets_.begin(), packets_.end(), Older());
      if (packets_.size() >= targetSize_ && !ready_) ready_ = true;
    }
  }
  // Records are written after the lock is released: the render thread never
  // waits for the logger.
  if (newStream) {
    Log(quvo::logging::Info,
        "OpusPacketBuffer::Insert() - New stream (SSRC " + std::to_string(ssrc) + ") from packet " +
            std::to_string(s.value()),
        FILLOG);
  }
  if (flushed) {
    Log(quvo::logging::Warning,
        "OpusPacketBuffer::MaintainBufferSize() - The sequence number distance was > 1000", FILLOG);
  }
  if (duplicate || late) {
    Log(quvo::logging::Debug,
        std::string("OpusPacketBuffer::Insert() - Dropped ") + (duplicate ? "duplicate" : "late") +
            " packet " + std::to_string(s.value()),
        FILLOG);
  }
  FlushDeferredLog();
}

bool OpusPacketBuffer::StartStreamLocked(uint32_t ssrc) {
  const bool hadStream = streamKnown_;
  streamKnown_ = true;
  ssrc_ = ssrc;
  if (!hadStream) return false;
  // What is queued of the old stream is freed here, on the worker thread.
  DropOldest(0, &counters_.droppedByFlush);
  ready_ = false;
  started_ = false;
  handedOutAny_ = false;
  ++counters_.newStreams;
  return true;
}

bool OpusPacketBuffer::IsDuplicateLocked(SequenceNumber s) const {
  for (const OpusPacket& queued : packets_) {
    if (queued.sequenceNumber == s) return true;
  }
  return false;
}

bool OpusPacketBuffer::MaintainBufferSize(SequenceNumber s) {
  if (packets_.empty()) return false;
  bool flushed = false;
  const int distance = std::abs(static_cast<int>(s.value()) - static_cast<int>(packets_.front().sequenceNumber.value()));
  if (distance >= kFlushDistanceMin && distance <= kFlushDistanceMax) {
    DropOldest(0, &counters_.droppedByFlush);
    flushed = true;
  }
  if (packets_.size() > targetSize_) DropOldest(targetSize_ - 1, &counters_.droppedBySize);
  return flushed;
}

void OpusPacketBuffer::DropOldest(unsigned keep, uint64_t* counter) {
  while (packets_.size() > keep) {
    std::pop_heap(packets_.begin(), packets_.end(), Older());
    packets_.pop_back();  // frees the copy (worker thread)
    nextSequenceNumber_++;
    ++*counter;
  }
}

bool OpusPacketBuffer::Get(OpusPacket* out) {
  webrtc::WriteLockScoped lock(lock_);
  LogState();
  if (!started_ && !packets_.empty()) {
    nextSequenceNumber_ = packets_.front().sequenceNumber;
    started_ = true;
  }
  nextSequenceNumber_++;
  if (!ready_ || packets_.empty() || out == nullptr) return false;

  const SequenceNumber top = packets_.front().sequenceNumber;
  if (nextSequenceNumber_ < top) {
    if (SequenceNumber::Forward(nextSequenceNumber_, top) <= kMaxHoldBack) return false;
    // Far ahead: a sender that restarted, or an expectation that ran a wrap
    // ahead during a pause. Waiting would mean minutes of silence.
    nextSequenceNumber_ = top;
    ++counters_.resyncs;
  } else if (SequenceNumber::Forward(top, nextSequenceNumber_) > kMaxHoldBack) {
    // The expectation ran ahead while the sender paused: realign, so that
    // the packets that follow are judged by their own pace again.
    nextSequenceNumber_ = top;
    ++counters_.resyncs;
  }
  std::pop_heap(packets_.begin(), packets_.end(), Older());
  *out = std::move(packets_.back());
  packets_.pop_back();  // moved from: nothing freed here
  lastHandedOut_ = top;
  handedOutAny_ = true;
  ++counters_.handedOut;
  return true;
}

void OpusPacketBuffer::LogState() {
  logCounter_ = (logCounter_ + 1) % kLogInterval;
  if (logCounter_ == 0) pendingStateLog_.store(static_cast<int>(packets_.size()), std::memory_order_relaxed);
}

void OpusPacketBuffer::FlushDeferredLog() {
  const int size = pendingStateLog_.exchange(-1, std::memory_order_relaxed);
  if (size >= 0) {
    Log(quvo::logging::Debug, "OpusPacketBuffer::LogState() - Current Buffer Size: " + std::to_string(size),
        FILLOG);
  }
}

size_t OpusPacketBuffer::Size() {
  webrtc::WriteLockScoped lock(lock_);
  return packets_.size();
}

OpusPacketBuffer::Counters OpusPacketBuffer::GetCounters() {
  webrtc::WriteLockScoped lock(lock_);
  return counters_;
}

bool OpusPacketBuffer::Started() {
  webrtc::WriteLockScoped lock(lock_);
  return started_;
}

uint16_t OpusPacketBuffer::NextSequenceNumber() {
  webrtc::WriteLockScoped lock(lock_);
  return nextSequenceNumber_.value();
}

}  // namespace quvo::audio
