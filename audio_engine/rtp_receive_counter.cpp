#include "audio_engine/rtp_receive_counter.h"

namespace quvo::audio {

void RtpReceiveCounter::OnPacket(uint32_t ssrc, uint16_t sequenceNumber) {
  if (started_ && ssrc != ssrc_) {
    earlierReceived_ += received_;
    earlierExpected_ += highest_ - first_ + 1;
    received_ = 0;
    started_ = false;
  }
  ++received_;
  if (!started_) {
    started_ = true;
    ssrc_ = ssrc;
    ++streams_;
    // Room below the first number for packets that were overtaken by it.
    first_ = highest_ = (uint64_t{1} << 16) + sequenceNumber;
    return;
  }
  // Ahead of the highest by less than half the number space: the stream went
  // on (across the wrap, too); otherwise an older packet.
  const auto ahead = static_cast<uint16_t>(sequenceNumber - static_cast<uint16_t>(highest_));
  if (ahead != 0 && ahead < 0x8000) {
    highest_ += ahead;
  } else if (ahead != 0) {
    // An older packet; one from just before the first starts the count.
    const uint64_t number = highest_ - (0x10000u - ahead);
    if (number < first_ && first_ - number <= kReorderWindow) first_ = number;
  }
}

}  // namespace quvo::audio
