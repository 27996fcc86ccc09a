#pragma once
// The audio coding module's receive-side jitter buffer as a polymorphic base:
// the legacy module holds one by pointer (a QuvoJitterBuffer) and the voice
// channel pulls decoded audio from it.
//
// Threads: RecIn on the thread that receives RTP (the worker thread); RecOut
// on the sound card's callback thread. The delay settings are set on the
// module's thread before any packet arrives.
#include <cstddef>
#include <cstdint>

#include "kit/rtp_packet.h"

namespace webrtc {

// What a jitter buffer has taken, played and concealed so far, and what it
// holds now (packets waiting, decoded frames not yet pulled).
struct JitterBufferStatistics {
  uint64_t packetsInserted = 0;
  uint64_t packetsDecoded = 0;
  uint64_t concealments = 0;   // 10 ms steps concealed
  uint64_t silenceSteps = 0;   // steps silent after too many misses
  uint64_t packetsDropped = 0;  // queue size, distance, duplicate or late
  uint64_t badPackets = 0;
  uint64_t framesDropped = 0;  // decoded frames that found no room
  size_t queuedPackets = 0;
  int bufferedFrames = 0;
};

class ACMNetEQ {
 public:
  ACMNetEQ() = default;
  virtual ~ACMNetEQ() = default;
  ACMNetEQ(const ACMNetEQ&) = delete;
  ACMNetEQ& operator=(const ACMNetEQ&) = delete;

  // Takes a received payload (bytes, length in bytes) with its RTP header;
  // 0 when taken, -1 when refused.
  virtual int32_t RecIn(const uint8_t* payload, int32_t length, const WebRtcRTPHeader& rtpInfo,
                        uint32_t receiveTimestamp) = 0;
  // Fills out with frames interleaved stereo frames at 48000 Hz.
  virtual bool RecOut(int16_t* out, int frames) = 0;

  // Delay bounds in ms (kept for the module's settings; the jitter buffer
  // sizes itself by its packet queue).
  int SetMinimumDelay(int ms) {
    minimumDelayMs_ = ms;
    return 0;
  }
  int SetMaximumDelay(int ms) {
    maximumDelayMs_ = ms;
    return 0;
  }
  int MinimumDelay() const { return minimumDelayMs_; }
  // Any thread (diagnostics; the figures are read one by one, not as one
  // snapshot).
  virtual JitterBufferStatistics GetStatistics() { return {}; }
  int MaximumDelay() const { return maximumDelayMs_; }

 private:
  int minimumDelayMs_ = 0;
  int maximumDelayMs_ = 0;
};

}  // namespace webrtc
