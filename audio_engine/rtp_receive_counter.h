#pragma once
// What a channel received of its peer's RTP stream: the packets, and the
// packets it expected, from the first sequence number to the highest one
// seen (counted across the 16-bit wrap), so that what the network lost is
// the difference. A packet that comes late or twice counts as received
// again (as RTP receivers count), so duplicates can hide a loss. A packet
// under another SSRC is a new stream (a peer that restarted its sender, with
// a fresh random first number): the count of the stream before is kept in
// the totals and the new one is counted from its own first number.
//
// Threads: the thread that receives RTP (the worker thread) only.
#include <cstdint>

namespace quvo::audio {

class RtpReceiveCounter {
 public:
  // A packet at most this far before the first one received is taken as
  // overtaken by it (the count starts from it); one further back is not.
  static constexpr uint64_t kReorderWindow = 100;

  void OnPacket(uint32_t ssrc, uint16_t sequenceNumber);

  // Totals over every stream so far.
  uint64_t received() const { return earlierReceived_ + received_; }
  uint64_t expected() const { return earlierExpected_ + (started_ ? highest_ - first_ + 1 : 0); }
  // Expected and not received (0 when duplicates make up for them).
  uint64_t lost() const { return expected() > received() ? expected() - received() : 0; }
  uint64_t streams() const { return streams_; }

 private:
  bool started_ = false;
  uint32_t ssrc_ = 0;
  uint64_t streams_ = 0;
  uint64_t earlierReceived_ = 0;  // the streams before this one
  uint64_t earlierExpected_ = 0;
  uint64_t first_ = 0;    // extended sequence numbers: cycles * 65536 + number
  uint64_t highest_ = 0;
  uint64_t received_ = 0;  // this stream
};

}  // namespace quvo::audio
