// The whole voice path in one process: the tests' sound driver at 480-frame
// periods, one voice engine, two of our peer connections on loopback with
// DTLS-SRTP. The driver's capture tone comes out of its playout through the
// network, at its frequency, with the local monitor at 0; the playout is
// silent before the peers play; a malformed RTP packet from the network is
// dropped with a log record.
#include "voice_loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/audio_engine/audio_test_util.h"
#include "tests/support/log_capture.h"

namespace bm::test {
namespace {

using quvo::mixer::test::ToneAmplitude;

// The largest absolute sample of a stereo block.
int Peak(const std::vector<int16_t>& samples) {
  int peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

TEST(VoiceLoopbackTest, CaptureToneComesOutOfPlayoutThroughTheNetwork) {
  LogCapture log;
  VoiceLoopback::Options options;
  options.toneHz = 1000;
  options.toneAmplitude = 0.2;  // 6553 of full scale
  VoiceLoopback loop(options);
  std::string why;
  ASSERT_TRUE(loop.StartEngine(&why)) << why;

  // The sound card runs and captures the tone, but nobody plays it: the
  // monitor is at 0 and no peer is there.
  ASSERT_TRUE(WaitFor([&] { return loop.PlayedFrames() >= 9600; }));
  const size_t beforePeers = loop.PlayedFrames();
  EXPECT_EQ(Peak(loop.Played(0, beforePeers)), 0) << "silence before the peers play";

  ASSERT_TRUE(loop.Connect(&why)) << why;
  // The tone is heard once both channels receive: each plays the other's.
  size_t heardFrom = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const size_t now = loop.PlayedFrames();
        if (now < beforePeers + 4800) return false;
        if (Peak(loop.Played(now - 480, now)) < 2000) return false;
        heardFrom = now;
        return true;
      },
      std::chrono::seconds(10)))
      << "no tone in the playout";
  // Half a second of steady playout: the capture's frequency, nothing else.
  ASSERT_TRUE(WaitFor([&] { return loop.PlayedFrames() >= heardFrom + 4800 + 24000; }));
  const std::vector<int16_t> heard = loop.Played(heardFrom + 4800, heardFrom + 4800 + 24000);
  const double atTone = ToneAmplitude(heard, 1000);
  EXPECT_GT(atTone, 0.5 * 2 * 6553) << "both peers' copies of the tone";
  for (double other : {500.0, 700.0, 1300.0, 2000.0}) {
    EXPECT_LT(ToneAmplitude(heard, other), atTone / 20) << other << " Hz";
  }
  EXPECT_EQ(Peak(loop.Played(0, beforePeers)), 0);

  // A malformed packet (padding count beyond the packet) sent through b's
  // network reaches a's channel and is dropped there with a record.
  cricket::WebRtcVoiceMediaChannel* b = loop.engine()->FindChannel(loop.channelB());
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> malformed = {0xA0, 111, 0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 7, 1, 2, 3, 200};
  ASSERT_EQ(b->SendPacket(loop.channelB(), malformed.data(), malformed.size()),
            static_cast<int>(malformed.size()));
  EXPECT_TRUE(log.WaitFor("Malformed RTP packet (invalid padding count, 16 bytes) dropped on channel " +
                          std::to_string(loop.channelA())));
  // The stream goes on.
  const size_t after = loop.PlayedFrames();
  ASSERT_TRUE(WaitFor([&] { return loop.PlayedFrames() >= after + 4800; }));
  EXPECT_GT(ToneAmplitude(loop.Played(after, after + 4800), 1000), 0.5 * 2 * 6553);
}

}  // namespace
}  // namespace bm::test
