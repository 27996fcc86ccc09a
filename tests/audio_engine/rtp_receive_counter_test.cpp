// What a channel counts of a received RTP stream: received, expected from
// the first to the highest sequence number, lost as the difference.
#include "audio_engine/rtp_receive_counter.h"

#include <gtest/gtest.h>

#include <vector>

namespace quvo::audio {
namespace {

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
    for (uint16_t n : c.numbers) counter.OnPacket(n);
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
    counter.OnPacket(static_cast<uint16_t>(40000 + i));
  }
  EXPECT_EQ(counter.expected(), sent);
  EXPECT_EQ(counter.lost(), missing);
}

}  // namespace
}  // namespace quvo::audio
