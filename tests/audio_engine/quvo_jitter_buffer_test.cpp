/*
 * Tests of the jitter buffer, used alone and through the audio coding module. Packets go in with
 * RecIn, through Deliver or the module's IncomingPacket, and come out through RecOut pulls of
 * chosen sizes. The tests then check the counters, the frames left in the decoded ring, the packet
 * queue and the log records. They cover ten concealments before silence, small pulls served from
 * the ring, undecodable packets counted as misses, pulls that stay inside the caller's buffer,
 * render-side records that are written only by a later worker-side call, and two threads running
 * at once.
 */
#include "audio_engine/quvo_jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "audio_engine/acm_module_impl.h"
#include "netaudio_test_util.h"

namespace quvo::audio {
namespace {

using test::kFrames;
using test::TonePackets;

// The timestamp is the sequence number times 480, so each step of the number is one 10 ms block at
// 48000 Hz. Payload type 111 is the type these tests register for Opus.
webrtc::WebRtcRTPHeader Header(uint16_t seq, uint8_t pt = 111) {
  webrtc::WebRtcRTPHeader h;
  h.header.payloadType = pt;
  h.header.sequenceNumber = seq;
  h.header.timestamp = seq * 480u;
  return h;
}

// Hands a payload to the jitter buffer the way the stereo path does: written
// twice.
void Deliver(QuvoJitterBuffer& jb, const std::vector<uint8_t>& payload, uint16_t seq) {
  // RecIn is given twice the payload's length. The stereo-path test below expects the module to
  // queue the packet with its original length.
  std::vector<uint8_t> doubled(payload);
  doubled.insert(doubled.end(), payload.begin(), payload.end());
  ASSERT_EQ(jb.RecIn(doubled.data(), static_cast<int32_t>(doubled.size()), Header(seq), 0), 0);
}

// Only the first n samples are checked, so n must not exceed v.size().
bool AllZero(const std::vector<int16_t>& v, size_t n) {
  return std::all_of(v.begin(), v.begin() + n, [](int16_t s) { return s == 0; });
}

TEST(QuvoJitterBufferTest, NoPacketEverGivesTenConcealmentsThenSilence) {
  QuvoJitterBuffer jb;
  ASSERT_TRUE(jb.HasDecoder());
  std::vector<int16_t> out(kFrames * 2);
  // Steps 1 to 10 each add a concealment and steps 11 to 15 each add a silence step. For example,
  // at step 12 the counts are min(12, 10) = 10 concealments and 12 - 10 = 2 silence steps.
  for (int step = 1; step <= 15; ++step) {
    // The block is refilled with a marker before every pull, so any sample that RecOut leaves
    // unwritten still holds 0x1234 and is counted.
    std::fill(out.begin(), out.end(), 0x1234);
    EXPECT_FALSE(jb.RecOut(out.data(), kFrames));
    const auto c = jb.GetCounters();
    EXPECT_EQ(c.concealments, static_cast<uint64_t>(std::min(step, 10)));
    EXPECT_EQ(c.silenceSteps, static_cast<uint64_t>(std::max(step - 10, 0)));
    if (step > 10) {
      EXPECT_TRUE(AllZero(out, out.size())) << "step " << step;
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x1234), 0) << "the whole block is written";
  }
}

TEST(QuvoJitterBufferTest, PacketAfterTenMissesIsDecodedAndConcealmentStartsAgain) {
  QuvoJitterBuffer jb;
  std::vector<int16_t> out(kFrames * 2);
  // Ten empty pulls bring the miss count to 10, the last step that still conceals.
  for (int i = 0; i < 10; ++i) jb.RecOut(out.data(), kFrames);
  EXPECT_EQ(jb.MissCount(), 10);
  Deliver(jb, TonePackets()[0], 500);
  jb.RecOut(out.data(), kFrames);
  EXPECT_EQ(jb.GetCounters().decodedPackets, 1u);
  EXPECT_EQ(jb.MissCount(), 0);
  // A decode resets the miss count to 0, so the next miss is concealment number 11 and not
  // silence.
  jb.RecOut(out.data(), kFrames);
  EXPECT_EQ(jb.GetCounters().concealments, 11u);
  EXPECT_EQ(jb.GetCounters().silenceSteps, 0u);
}

TEST(QuvoJitterBufferTest, SmallRequestsAreServedFromTheRing) {
  QuvoJitterBuffer jb;
  Deliver(jb, TonePackets()[0], 1);
  std::vector<int16_t> out(kFrames * 2);
  // A 100-frame pull decodes one 480-frame packet, hands out 100 frames and keeps 480 - 100 = 380
  // in the ring.
  jb.RecOut(out.data(), 100);
  EXPECT_EQ(jb.GetCounters().decodedPackets, 1u);
  EXPECT_EQ(jb.BufferedFrames(), 380);
  Deliver(jb, TonePackets()[1], 2);
  // 380 buffered frames cover requests of 100, 200 and 80 frames: no decode,
  // and the queued packet stays where it is.
  for (int frames : {100, 200, 80}) jb.RecOut(out.data(), frames);
  EXPECT_EQ(jb.GetCounters().decodedPackets, 1u);
  EXPECT_EQ(jb.packetBuffer().Size(), 1u);
  EXPECT_EQ(jb.BufferedFrames(), 0);
  // Once the ring is empty, the next pull decodes the packet that was queued.
  jb.RecOut(out.data(), 100);
  EXPECT_EQ(jb.GetCounters().decodedPackets, 2u);
}

TEST(QuvoJitterBufferTest, StereoPathPayloadIsQueuedAsItArrived) {
  webrtc::acm1::AudioCodingModuleImpl acm(7);
  ASSERT_EQ(acm.RegisterReceiveCodec(webrtc::MakeCodecInst(111, "opus", 48000, 480, 2, 64000)), 0);
  const uint8_t payload[7] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(acm.IncomingPacket(payload, 7, Header(9)), 0);
  // A zero-length payload is accepted and queued as an empty packet that keeps its sequence
  // number.
  ASSERT_EQ(acm.IncomingPacket(payload, 0, Header(10)), 0);
  auto* jb = static_cast<QuvoJitterBuffer*>(acm.GetJitterBuffer());
  OpusPacket packet;
  ASSERT_TRUE(jb->packetBuffer().Get(&packet));
  EXPECT_EQ(packet.length, 7);
  EXPECT_EQ(std::vector<uint8_t>(packet.data.get(), packet.data.get() + 7), std::vector<uint8_t>(payload, payload + 7));
  // The module takes the timestamp from the header: 9 * 480 = 4320.
  EXPECT_EQ(packet.timestamp, 9u * 480u);
  OpusPacket empty;
  ASSERT_TRUE(jb->packetBuffer().Get(&empty));
  EXPECT_EQ(empty.length, 0);
  EXPECT_EQ(empty.sequenceNumber.value(), 10);
}

// A packet that does not decode is a miss: it is concealed from the packet
// before it, and what the same pull decoded before it is kept.
TEST(QuvoJitterBufferTest, GarbageAndEmptyPacketsAreMissesAndKeepEarlierFrames) {
  // Each of the three payloads is expected to fail decoding.
  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{0xFF, 0x00}, std::vector<uint8_t>{0x01, 0xAA},
                                          std::vector<uint8_t>{}}) {
    SCOPED_TRACE(bad.size());
    QuvoJitterBuffer jb;
    Deliver(jb, TonePackets()[0], 100);
    Deliver(jb, bad, 101);
    std::vector<int16_t> out(2 * kFrames * 2, 0x1234);
    // One 960-frame pull decodes the good packet's 480 frames, meets the bad packet, and conceals
    // the second 480 frames.
    jb.RecOut(out.data(), 2 * kFrames);
    const auto c = jb.GetCounters();
    EXPECT_EQ(c.decodedPackets, 1u);
    EXPECT_EQ(c.badPackets, 1u);
    EXPECT_EQ(c.concealments, 1u);
    EXPECT_EQ(jb.LastDecodedSequenceNumber(), 100) << "the good packet stays the concealment source";
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x1234), 0);

    // The first half is exactly the good packet's audio.
    int error = 0;
    OpusDecoder* reference = opus_decoder_create(48000, 2, &error);
    std::vector<int16_t> want(QuvoJitterBuffer::kDecodeFrames * 2);
    const auto& good = TonePackets()[0];
    ASSERT_EQ(opus_decode(reference, good.data(), static_cast<opus_int32>(good.size()), want.data(),
                          QuvoJitterBuffer::kDecodeFrames, 0),
              kFrames);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + kFrames * 2, want.begin()));
    opus_decoder_destroy(reference);

    // Then the stream goes on.
    Deliver(jb, TonePackets()[2], 102);
    jb.RecOut(out.data(), kFrames);
    EXPECT_EQ(jb.GetCounters().decodedPackets, 2u);
    EXPECT_EQ(jb.LastDecodedSequenceNumber(), 102);
  }
}

// Requests of any size, with and without packets: nothing is written past
// the end of the caller's buffer (a guard zone checks it; the sanitizer build
// checks the jitter buffer's own buffers).
TEST(QuvoJitterBufferTest, AnyRequestSizeStaysInsideTheBuffer) {
  // The guard is 256 samples, or 128 stereo frames, past the request and filled with 0x4321. Any
  // change to them means a write past the end.
  constexpr int kGuard = 256;
  for (int frames : {1, 7, 100, 479, 480, 481, 2880, 2881, 5760, 8192, 9000, 20000}) {
    for (bool withPackets : {false, true}) {
      SCOPED_TRACE(testing::Message() << frames << " frames, packets " << withPackets);
      QuvoJitterBuffer jb;
      if (withPackets) {
        Deliver(jb, TonePackets()[0], 1);
        Deliver(jb, TonePackets()[1], 2);
      }
      std::vector<int16_t> out(static_cast<size_t>(frames) * 2 + kGuard, 0x4321);
      // Fourteen pulls run past the two delivered packets and into concealment and then silence
      // for every request size.
      for (int pull = 0; pull < 14; ++pull) {
        jb.RecOut(out.data(), frames);
        ASSERT_TRUE(std::all_of(out.end() - kGuard, out.end(), [](int16_t s) { return s == 0x4321; }));
      }
      // After the last pull, none of the requested samples may still hold the marker.
      EXPECT_EQ(std::count(out.begin(), out.end() - kGuard, 0x4321), 0) << "every requested frame written";
    }
  }
  QuvoJitterBuffer jb;
  // A null buffer, zero frames and a negative frame count all return false.
  EXPECT_FALSE(jb.RecOut(nullptr, 480));
  int16_t one[2] = {5, 5};
  EXPECT_FALSE(jb.RecOut(one, 0));
  EXPECT_FALSE(jb.RecOut(one, -3));
  // The zero and negative requests wrote nothing.
  EXPECT_EQ(one[0], 5);
}

// A 120 ms packet (the longest Opus allows) decodes whole; its rest serves
// the following pulls.
TEST(QuvoJitterBufferTest, LongestOpusPacketDecodesWhole) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  ASSERT_EQ(error, OPUS_OK);
  const std::vector<int16_t> pcm = test::Tone(0, QuvoJitterBuffer::kDecodeFrames);
  // opus_encode returns the byte count or a negative error, which the check below catches before
  // the resize.
  std::vector<uint8_t> packet(4000);
  const int n = opus_encode(enc, pcm.data(), QuvoJitterBuffer::kDecodeFrames, packet.data(), 4000);
  opus_encoder_destroy(enc);
  ASSERT_GT(n, 0);
  packet.resize(n);
  QuvoJitterBuffer jb;
  Deliver(jb, packet, 1);
  std::vector<int16_t> out(kFrames * 2);
  jb.RecOut(out.data(), kFrames);
  EXPECT_EQ(jb.GetCounters().decodedPackets, 1u);
  // The first 480 frames go out, and the rest of the long packet stays in the ring.
  EXPECT_EQ(jb.BufferedFrames(), QuvoJitterBuffer::kDecodeFrames - kFrames);
}

TEST(QuvoJitterBufferTest, RenderSideRecordsAreWrittenByTheWorker) {
  test::LogCapture log;
  QuvoJitterBuffer jb;
  std::vector<int16_t> out(kFrames * 2);
  Deliver(jb, TonePackets()[0], 1);
  jb.RecOut(out.data(), kFrames);
  jb.RecOut(out.data(), kFrames);
  // Two pulls, one decode and one concealment, leave no record while only the render side has run.
  EXPECT_EQ(log.Count("QuvoJitterBuffer"), 0) << "the render thread never logs";
  // The records the two pulls queued are written during this RecIn: two from RecOut, one for the
  // decode and one for the extrapolation.
  Deliver(jb, TonePackets()[2], 3);  // RecIn on the worker writes them
  EXPECT_EQ(log.Count("QuvoJitterBuffer::RecOut"), 2);
  EXPECT_EQ(log.Count("QuvoJitterBuffer::Decode() - Decoded 480 frames"), 1);
  EXPECT_EQ(log.Count("QuvoJitterBuffer::Decode() - Extrapolated 480 frames"), 1);
}

// Each of packets 0 to 4 is pulled after it is delivered. Packets 5 and 6 are still queued, as
// Size shows, when reset destroys the buffer.
TEST(QuvoJitterBufferTest, DestroyingWithQueuedAndRetiredPacketsFreesThem) {
  // The sanitizer build's leak check sees any payload copy left behind.
  auto jb = std::make_unique<QuvoJitterBuffer>();
  std::vector<int16_t> out(kFrames * 2);
  for (int i = 0; i < 5; ++i) {
    Deliver(*jb, TonePackets()[i], static_cast<uint16_t>(i));
    jb->RecOut(out.data(), kFrames);
  }
  Deliver(*jb, TonePackets()[5], 5);
  Deliver(*jb, TonePackets()[6], 6);
  EXPECT_EQ(jb->packetBuffer().Size(), 2u);
  jb.reset();
}

// The worker delivers while the render thread pulls, on two real threads.
TEST(QuvoJitterBufferTest, WorkerAndRenderThreadsRunTogether) {
  QuvoJitterBuffer jb;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i) {
      Deliver(jb, TonePackets()[i % TonePackets().size()], static_cast<uint16_t>(65000 + i));
      if (i % 8 == 0) std::this_thread::yield();
    }
    done = true;
  });
  std::vector<int16_t> out(kFrames * 2);
  // Pulls go on after the last delivery: on a busy machine the worker may
  // deliver everything between two pulls, and what it left must still be
  // decoded.
  int pulls = 0;
  int pullsAfterDone = 0;
  // done is read before each pull, so only pulls that start after the last delivery count toward
  // the final hundred.
  while (pullsAfterDone < 100) {
    const bool wasDone = done.load();
    // Every third pull asks for 256 frames, which mixes decodes with pulls served partly from the
    // ring.
    jb.RecOut(out.data(), (pulls % 3 == 0) ? 256 : kFrames);
    ++pulls;
    if (wasDone) ++pullsAfterDone;
  }
  worker.join();
  // The worker-side step runs once more after the last pull, before the counters are read, as the
  // scenario test also does.
  jb.ServiceWorkerSide();
  EXPECT_GT(jb.GetCounters().decodedPackets, 0u);
}

TEST(AcmModuleTest, ReceiveSideAndSettings) {
  test::LogCapture log;
  webrtc::acm1::AudioCodingModuleImpl acm(3);
  EXPECT_STREQ(acm.Version(), "acm1");
  ASSERT_NE(acm.GetJitterBuffer(), nullptr);
  EXPECT_EQ(acm.GetJitterBuffer()->MinimumDelay(), 0);
  EXPECT_EQ(acm.GetJitterBuffer()->MaximumDelay(), 30);
  // A PCMU receive codec is refused with -1.
  EXPECT_EQ(acm.RegisterReceiveCodec(webrtc::MakeCodecInst(0, "PCMU", 8000, 160, 1, 64000)), -1);
  ASSERT_EQ(acm.RegisterReceiveCodec(webrtc::MakeCodecInst(111, "opus", 48000, 480, 2, 64000)), 0);

  // The limit is kMaxPayloadSizeBytes, which is 7680 according to the record checked below. One
  // byte over it is refused with that record, and exactly the limit is accepted.
  const std::vector<uint8_t> big(webrtc::acm1::AudioCodingModuleImpl::kMaxPayloadSizeBytes + 1, 1);
  // A negative length is refused without the too-long record, since that record is counted only
  // once.
  EXPECT_EQ(acm.IncomingPacket(big.data(), -1, Header(1)), -1);
  EXPECT_EQ(acm.IncomingPacket(big.data(), static_cast<int32_t>(big.size()), Header(1)), -1);
  EXPECT_EQ(log.Count("is longer than 7680, dropped"), 1);
  EXPECT_EQ(acm.IncomingPacket(big.data(), static_cast<int32_t>(big.size()) - 1, Header(2)), 0);
  // Null data with a nonzero length is refused.
  EXPECT_EQ(acm.IncomingPacket(nullptr, 5, Header(3)), -1);

  // Unregistered payload types: refused, the first few with a record each
  // (then one in many: see the channel's tests).
  for (int i = 0; i < 5; ++i) EXPECT_EQ(acm.IncomingPacket(big.data(), 10, Header(10 + i, 0)), -1);
  // The record for type 13 shows a running count of 6: the five type-0 drops plus this one. The
  // count therefore covers all unregistered payload types together.
  EXPECT_EQ(acm.IncomingPacket(big.data(), 10, Header(20, 13)), -1);
  EXPECT_EQ(log.Count("Payload type 0 is not registered"), 5);
  EXPECT_EQ(log.Count("Payload type 13 is not registered for receiving, packets dropped (6 so far)"), 1);
  // Refused packets leave the last received payload type at 111, the type of the packet accepted
  // earlier.
  EXPECT_EQ(acm.LastReceivedPayloadType(), 111);

  // A module made by the factory also gets a QuvoJitterBuffer as its jitter buffer.
  auto viaFactory = webrtc::AudioCodingModule::Create(4);
  EXPECT_NE(dynamic_cast<QuvoJitterBuffer*>(viaFactory->GetJitterBuffer()), nullptr);
}

}  // namespace
}  // namespace quvo::audio
