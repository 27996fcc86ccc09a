#pragma once
// The audio coding module's receive-side jitter buffer as a polymorphic base:
// the legacy module holds one by pointer (a QuvoJitterBuffer) and the voice
// channel pulls decoded audio from it.
//
// Threads: RecIn on the thread that receives RTP (the worker thread); RecOut
// on the sound card's callback thread. The delay settings are set on the
// module's thread before any packet arrives.
#include <cstdint>

#include "kit/rtp_packet.h"

namespace webrtc {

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
  int MaximumDelay() const { return maximumDelayMs_; }

 private:
  int minimumDelayMs_ = 0;
  int maximumDelayMs_ = 0;
};

}  // namespace webrtc
