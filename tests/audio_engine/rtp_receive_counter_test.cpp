// What a channel counts of a received RTP stream: received, expected from
// the first to the highest sequence number, lost as the difference.
#include "audio_engine/rtp_receive_counter.h"

#include <gtest/gtest.h>

#include <vector>

namespace quvo::audio {
namespace {

constexpr uint32_t kSsrc = 0x1234;

struct Case {
  const char* what;
  std::vector<uint16_t> numbers;
  uint64_t received, expected, lost;
};

TEST(RtpReceiveCounterTest, CountsReceivedExpectedAndLost) {
  const Case cases[] = {
      {"nothing yet", {}, 0, 0, 0},
      {"in order", {10, 11, 12, 13}, 4, 4, 0},
      {"two lost in a gap", {10, 11, 14, 15}, 4, 6, 2},
      {"reordered, none lost", {10, 12, 11, 13}, 4, 4, 0},
      {"across the wrap", {65534, 65535, 0, 2}, 4, 5, 1},
      {"first overtaken by the second", {21, 20, 22}, 3, 3, 0},
      {"a duplicate hides a loss", {10, 11, 11, 13}, 4, 4, 0},
      {"a stray from long before does not count as expected", {5000, 5001, 1000}, 3, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtpReceiveCounter counter;
    for (uint16_t n : c.numbers) counter.OnPacket(kSsrc, n);
    EXPECT_EQ(counter.received(), c.received);
    EXPECT_EQ(counter.expected(), c.expected);
    EXPECT_EQ(counter.lost(), c.lost);
  }
  // Three wraps with every 1000th packet missing.
  RtpReceiveCounter counter;
  uint64_t sent = 0, missing = 0;
  for (uint32_t i = 0; i < 3 * 65536 + 10; ++i, ++sent) {
    if (i % 1000 == 999) {
      ++missing;
      continue;
    }
    counter.OnPacket(kSsrc, static_cast<uint16_t>(40000 + i));
  }
  EXPECT_EQ(counter.expected(), sent);
  EXPECT_EQ(counter.lost(), missing);
}

// A peer that restarts its sender comes back under a new SSRC with a fresh
// random first number: neither a jump ahead (counted as lost) nor a jump
// back (more received than expected) within the old stream.
TEST(RtpReceiveCounterTest, ANewSsrcStartsANewCount) {
  struct StreamCase {
    const char* what;
    uint16_t secondStart;
  };
  const StreamCase cases[] = {
      {"new stream 50 behind", 950},
      {"new stream 30000 ahead", 31000},
      {"new stream across the wrap", 65530},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtpReceiveCounter counter;
    for (uint16_t n = 1000; n < 1010; ++n) counter.OnPacket(kSsrc, n);
    for (uint16_t i = 0; i < 20; ++i) counter.OnPacket(kSsrc + 1, static_cast<uint16_t>(c.secondStart + i));
    EXPECT_EQ(counter.received(), 30u);
    EXPECT_EQ(counter.expected(), 30u);
    EXPECT_EQ(counter.lost(), 0u);
    EXPECT_EQ(counter.streams(), 2u);
  }
  // A loss in each stream is still counted.
  RtpReceiveCounter counter;
  for (uint16_t n : {10, 11, 13}) counter.OnPacket(kSsrc, n);
  for (uint16_t n : {500, 502}) counter.OnPacket(kSsrc + 1, n);
  EXPECT_EQ(counter.expected(), 7u);
  EXPECT_EQ(counter.lost(), 2u);
}

}  // namespace
}  // namespace quvo::audio
