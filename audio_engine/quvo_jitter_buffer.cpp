/*
 * Decodes queued RTP Opus payloads into 48 kHz stereo PCM for the render thread. RecIn, on the
 * worker thread, copies each payload into the OpusPacketBuffer; RecOut reads frames from a ring
 * and, when it is short, Decode asks for one packet per step and either decodes it or conceals the
 * gap. Instead of freeing or logging, the render path hands payloads to a retire ring and events
 * to a log ring, which ServiceWorkerSide empties on the worker.
 */
#include "audio_engine/quvo_jitter_buffer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "audio_engine/occurrence_log_limit.h"
#include "common/logging.h"
#include "common/message_codes.h"

namespace quvo::audio {

using quvo::logging::Log;

namespace {
// The legacy module refuses longer payloads before they reach RecIn; the
// jitter buffer checks again so that no caller can make it copy more.
constexpr int32_t kMaxPayloadBytes = 7680;
}  // namespace

QuvoJitterBuffer::QuvoJitterBuffer()
    : decodeBuffer_(new int16_t[kDecodeFrames * 2]()), packetBuffer_(std::make_unique<OpusPacketBuffer>()) {
  // The retire ring carries raw payload pointers from the render thread to the worker; the log
  // ring carries fixed-size event records the same way.
  RingBuffer::Initialize(&retireRing_, sizeof(uint8_t*), kRetireSlots, retireStorage_);
  RingBuffer::Initialize(&logRing_, sizeof(LogRecord), kLogSlots, logStorage_);
  int error = OPUS_OK;
  // 48000 Hz stereo; on failure decoder_ stays null, so Decode counts every packet as bad and
  // Conceal outputs zeros.
  decoder_.reset(opus_decoder_create(48000, 2, &error));
  if (error != OPUS_OK || decoder_ == nullptr) {
    decoder_.reset();
    Log(quvo::logging::Error, "Opus Decoder could not be created.", FILLOG);
  }
}

QuvoJitterBuffer::~QuvoJitterBuffer() {
  // The render thread no longer pulls this channel: free what it retired.
  ServiceWorkerSide();
}

int32_t QuvoJitterBuffer::RecIn(const uint8_t* payload, int32_t length,
                                const webrtc::WebRtcRTPHeader& rtpInfo, uint32_t receiveTimestamp) {
  ServiceWorkerSide();
  if (length < 0 || (payload == nullptr && length > 0)) {
    Log(quvo::logging::Error, "QuvoJitterBuffer::RecIn() - Invalid payload (length " + std::to_string(length) + ")",
        FILLOG);
    return -1;
  }
  // Only the first half of length is stored and checked: a length of 200 copies 100 bytes, and any
  // length up to 15361 passes the limit.
  const int32_t half = length / 2;
  if (half > kMaxPayloadBytes) {
    Log(quvo::logging::Error,
        "QuvoJitterBuffer::RecIn() - Payload of " + std::to_string(half) + " bytes is too long, dropped (packet " +
            std::to_string(rtpInfo.header.sequenceNumber) + ")",
        FILLOG);
    return -1;
  }
  OpusPacket packet;
  // A zero-length packet is still queued, without data; Decode then counts it as bad and conceals
  // instead.
  if (half > 0) {
    packet.data.reset(new uint8_t[half]);
    std::memcpy(packet.data.get(), payload, half);
  }
  packet.length = half;
  packet.sequenceNumber = rtpInfo.header.sequenceNumber;
  packet.timestamp = rtpInfo.header.timestamp;
  packet.ssrc = rtpInfo.header.ssrc;
  packetBuffer_->Insert(std::move(packet));
  return 0;
}

bool QuvoJitterBuffer::RecOut(int16_t* out, int frames) {
  Note(Event::kRecOut, frames);
  if (out == nullptr || frames <= 0) return false;
  // Worked through in pieces so that no request size can outgrow the ring or
  // the decode scratch.
  int done = 0;
  // The ring holds interleaved stereo samples, hence the halving: asking for 480 frames with 200
  // buffered decodes for the missing 280.
  while (done < frames) {
    const int want = frames - done;
    int available = ringBuffer_.ReadAvailable() / 2;
    if (available < want) {
      Decode(want - available);
      available = ringBuffer_.ReadAvailable() / 2;
    }
    const int take = std::min(available, want);
    if (take == 0) break;  // decoder failure: the rest of out stays as it was
    ringBuffer_.Read(out + static_cast<size_t>(done) * 2, take * 2);
    done += take;
  }
  return false;
}

// Stops once n frames are made, the ring fills or a step yields nothing; whole blocks mean the
// return may exceed n.
int QuvoJitterBuffer::Decode(int n) {
  int t = 0;
  while (t < n) {
    if (ringBuffer_.WriteAvailable() < 2) break;
    OpusPacket packet;
    int r;
    // Get advances the expected sequence number on every call, so each step consumes one slot
    // whether or not a packet comes out.
    if (packetBuffer_->Get(&packet)) {
      r = OPUS_INVALID_PACKET;
      if (decoder_ != nullptr && packet.length > 0) {
        r = opus_decode(decoder_.get(), packet.data.get(), packet.length, decodeBuffer_.get(), kDecodeFrames, 0);
      }
      if (r > 0) {
        // The previous payload goes to the retire ring instead of being freed on this thread; the
        // new packet becomes the concealment source.
        Retire(&lastPacket_);
        lastPacket_ = std::move(packet);
        missCount_ = 0;
        decodedPackets_.fetch_add(1, std::memory_order_relaxed);
        lastDecodedSeq_.store(lastPacket_.sequenceNumber.value(), std::memory_order_relaxed);
        Note(Event::kDecoded, r);
      } else {
        // Garbage or empty: a miss. It does not become the concealment
        // source; the packet decoded before it stays.
        Retire(&packet);
        badPackets_.fetch_add(1, std::memory_order_relaxed);
        Note(Event::kBadPacket, r);
        r = Conceal(n - t);
      }
    } else {
      r = Conceal(n - t);
    }
    if (r <= 0) break;  // decoder error: what earlier steps decoded is kept
    // Ring sizes are in samples: r of 480 with room for 300 frames writes 300 and counts 180 as
    // dropped, yet t still advances by 480.
    const int written = ringBuffer_.Write(decodeBuffer_.get(), r * 2) / 2;
    if (written < r) droppedFrames_.fetch_add(r - written, std::memory_order_relaxed);
    t += r;
  }
  return t;
}

// Gives extrapolationSize_ frames of concealment until kMissesBeforeSilence consecutive misses,
// then silence; only a successful decode resets missCount_.
int QuvoJitterBuffer::Conceal(int need) {
  int r = extrapolationSize_;
  if (decoder_ != nullptr) {
    // A null packet asks libopus for plain concealment.
    r = opus_decode(decoder_.get(), lastPacket_.data.get(), lastPacket_.length, decodeBuffer_.get(),
                    extrapolationSize_, 1);
  } else {
    std::memset(decodeBuffer_.get(), 0, sizeof(int16_t) * 2 * extrapolationSize_);
  }
  Note(Event::kExtrapolated, r);
  if (missCount_ >= kMissesBeforeSilence) {
    // The source is not needed again: missCount_ only falls back on a decode, and that decode
    // replaces lastPacket_.
    Retire(&lastPacket_);
    // Clamped to 1..kDecodeFrames so that the memset stays within the stereo scratch of
    // kDecodeFrames*2 samples.
    const int silence = std::clamp(need, 1, kDecodeFrames);
    std::memset(decodeBuffer_.get(), 0, sizeof(int16_t) * 2 * silence);
    r = silence;
    silenceSteps_.fetch_add(1, std::memory_order_relaxed);
    Note(Event::kSilence, r);
  } else if (r > 0) {
    concealments_.fetch_add(1, std::memory_order_relaxed);
  }
  ++missCount_;
  return r;
}

// Hands payload ownership to the worker through the retire ring; a length of zero together with
// null data makes a later Conceal use plain concealment.
void QuvoJitterBuffer::Retire(OpusPacket* packet) {
  uint8_t* data = packet->data.release();
  packet->length = 0;
  if (data == nullptr) return;
  if (RingBuffer::Write(&retireRing_, &data, 1) != 1) {
    // Cannot happen while the worker drains at every RecIn (at most one
    // retirement per inserted packet); never leak.
    delete[] data;
  }
}

void QuvoJitterBuffer::Note(Event event, int32_t value) {
  const LogRecord record{event, value};
  if (RingBuffer::Write(&logRing_, &record, 1) != 1) lostLogRecords_.fetch_add(1, std::memory_order_relaxed);
}

void QuvoJitterBuffer::ServiceWorkerSide() {
  uint8_t* data = nullptr;
  while (RingBuffer::Read(&retireRing_, &data, 1) == 1) delete[] data;

  LogRecord record{};
  // Most of these records are Debug: their text is made only when the log
  // takes them.
  const bool debug = quvo::logging::ShouldLog(quvo::logging::Debug);
  while (RingBuffer::Read(&logRing_, &record, 1) == 1) {
    // With Debug off the records are still drained, but only bad packets are printed, as Warnings.
    if (!debug && record.event != Event::kBadPacket) continue;
    const std::string value = std::to_string(record.value);
    switch (record.event) {
      case Event::kRecOut:
        Log(quvo::logging::Debug, "QuvoJitterBuffer::RecOut", FILLOG);
        break;
      case Event::kDecoded:
        Log(quvo::logging::Debug, "QuvoJitterBuffer::Decode() - Decoded " + value + " frames", FILLOG);
        break;
      case Event::kExtrapolated:
        Log(quvo::logging::Debug, "QuvoJitterBuffer::Decode() - Extrapolated " + value + " frames", FILLOG);
        break;
      case Event::kBadPacket:
        // badPacketRecords_ counts from 1: records 1 to 10 are printed, then only the 1000th, the
        // 2000th and so on.
        if (IsLoggedOccurrence(++badPacketRecords_)) {
          Log(quvo::logging::Warning,
              "QuvoJitterBuffer::Decode() - A received packet could not be decoded (" + value +
                  "), concealed instead (" + std::to_string(badPacketRecords_) + " so far)",
              FILLOG);
        }
        break;
      case Event::kSilence:
        Log(quvo::logging::Debug, "QuvoJitterBuffer::Decode() - Silence of " + value + " frames", FILLOG);
        break;
    }
  }
  // The lost count is reset even when Debug is off, and in that case it is discarded.
  const uint64_t lost = lostLogRecords_.exchange(0, std::memory_order_relaxed);
  if (lost > 0 && debug) {
    Log(quvo::logging::Debug, "QuvoJitterBuffer - " + std::to_string(lost) + " records of the render side were not kept",
        FILLOG);
  }
  packetBuffer_->FlushDeferredLog();
}

// Relaxed loads: each counter is current on its own, but together they are not one consistent
// snapshot.
QuvoJitterBuffer::Counters QuvoJitterBuffer::GetCounters() const {
  Counters c;
  c.decodedPackets = decodedPackets_.load(std::memory_order_relaxed);
  c.concealments = concealments_.load(std::memory_order_relaxed);
  c.silenceSteps = silenceSteps_.load(std::memory_order_relaxed);
  c.badPackets = badPackets_.load(std::memory_order_relaxed);
  c.droppedFrames = droppedFrames_.load(std::memory_order_relaxed);
  return c;
}

webrtc::JitterBufferStatistics QuvoJitterBuffer::GetStatistics() {
  const Counters own = GetCounters();
  const OpusPacketBuffer::Counters queue = packetBuffer_->GetCounters();
  webrtc::JitterBufferStatistics s;
  s.packetsInserted = queue.inserted;
  s.packetsDecoded = own.decodedPackets;
  s.concealments = own.concealments;
  s.silenceSteps = own.silenceSteps;
  // Resyncs and stream changes are not drops; the other four queue counters are.
  s.packetsDropped = queue.droppedBySize + queue.droppedByFlush + queue.duplicates + queue.late;
  s.badPackets = own.badPackets;
  s.framesDropped = own.droppedFrames;
  s.queuedPackets = packetBuffer_->Size();
  s.bufferedFrames = BufferedFrames();  // the ring's index loads are atomic
  return s;
}

}  // namespace quvo::audio
