// Received-audio scenarios with real Opus packets of a test tone: packets go
// through the legacy audio coding module (stereo path) into the jitter buffer
// and its packet queue, and the render side pulls 10 ms per tick.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audio_engine/acm_module_impl.h"
#include "audio_engine/quvo_jitter_buffer.h"
#include "netaudio_test_util.h"

namespace quvo::audio {
namespace {

using test::kFrames;
using test::TonePackets;

// Decoded blocks after a run of concealment before the codec's energy
// prediction has climbed back to the sent level (about 3 dB per block).
constexpr int kSettleBlocks = 10;

enum class Kind { kTone, kGarbage, kEmpty, kOversize };

struct Arrival {
  int index;  // position in the sender's stream (packet index i carries tone frames 480 i ...)
  Kind kind = Kind::kTone;
};

using Plan = std::map<int, std::vector<Arrival>>;  // tick -> what arrives before its pull

struct Row {
  std::string name;
  Plan plan;
  std::function<uint16_t(int index)> seqOf;
  uint64_t decoded, concealments, silence, bad;
  int resumeTick;   // first tick after the disturbance at which packets flow again
  int maxRecovery;  // ticks from resumeTick to the first decoded packet
};

Plan InOrder(int count = 100, int firstTick = 0, int firstIndex = 0) {
  Plan plan;
  for (int i = 0; i < count; ++i) plan[firstTick + i].push_back({firstIndex + i});
  return plan;
}

std::function<uint16_t(int)> From(uint16_t first) {
  return [first](int index) { return static_cast<uint16_t>(first + index); };
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  // Every row ends with two pulls after its last arrival: they drain what is
  // queued and then conceal (counted in the expectations).
  rows.push_back({"in order", InOrder(), From(1000), 100, 2, 0, 0, 0, 0});
  rows.push_back({"wrap at 65535", InOrder(), From(65500), 100, 2, 0, 0, 0, 0});
  {
    Plan p = InOrder();
    p.erase(50);
    rows.push_back({"single loss", p, From(1000), 99, 3, 0, 0, 51, 0});
  }
  {
    Plan p = InOrder();
    for (int t = 40; t < 48; ++t) p.erase(t);
    rows.push_back({"burst loss of 8", p, From(1000), 92, 10, 0, 0, 48, 0});
  }
  {
    Plan p = InOrder();
    for (int t = 30; t < 60; ++t) p.erase(t);
    rows.push_back({"burst loss of 30: ten concealments, then silence", p, From(1000), 70, 12, 20, 0, 60, 0});
  }
  {
    Plan p = InOrder();
    p.erase(20);
    p[21] = {{21}, {20}};
    rows.push_back({"reorder inside one tick", p, From(1000), 100, 2, 0, 0, 21, 0});
  }
  {
    Plan p = InOrder();
    p.erase(20);
    p[22] = {{22}, {20}};
    rows.push_back({"late packet after its successor is dropped", p, From(1000), 99, 3, 0, 0, 21, 0});
  }
  {
    Plan p = InOrder();
    p[30] = {{30}, {30}};
    p[31] = {{31}, {30}};
    rows.push_back({"duplicates", p, From(1000), 100, 2, 0, 0, 0, 0});
  }
  {
    Plan p = InOrder();
    for (int t = 60; t < 65; ++t) p.erase(t);
    p[65] = {{60}, {61}, {62}, {63}, {64}, {65}};
    rows.push_back({"jitter: six packets in one tick", p, From(1000), 96, 6, 0, 0, 65, 0});
  }
  for (int pause : {500, 16500}) {
    Plan p = InOrder(50);
    Plan after = InOrder(50, 50 + pause, 50);
    p.insert(after.begin(), after.end());
    rows.push_back({"sender pause of " + std::to_string(pause) + " ticks", p, From(1000), 100, 12,
                    static_cast<uint64_t>(pause - 10), 0, 50 + pause, 0});
  }
  {
    auto seq = [](int index) { return static_cast<uint16_t>(1000 + index + (index >= 50 ? 20000 : 0)); };
    rows.push_back({"forward jump of 20000", InOrder(), seq, 100, 2, 0, 0, 50, 0});
  }
  {
    auto seq = [](int index) { return static_cast<uint16_t>(1000 + index + (index >= 50 ? 3 : 0)); };
    // The queue keeps at most two packets, so two are dropped while the
    // expectation walks up to the gap.
    rows.push_back({"forward jump of 3", InOrder(), seq, 98, 4, 0, 0, 50, 2});
  }
  for (Kind kind : {Kind::kGarbage, Kind::kEmpty}) {
    Plan p = InOrder();
    p[40] = {{40, kind}};
    rows.push_back({kind == Kind::kGarbage ? "garbage packet" : "empty packet", p, From(1000), 99, 3, 0, 1, 41, 0});
  }
  {
    Plan p = InOrder();
    p[40] = {{40, Kind::kOversize}};
    rows.push_back({"oversize packet is refused", p, From(1000), 99, 3, 0, 0, 41, 0});
  }
  return rows;
}

std::vector<uint8_t> PayloadFor(const Arrival& a) {
  switch (a.kind) {
    case Kind::kTone:
      return TonePackets()[a.index];
    case Kind::kGarbage:
      return {0xFF, 0x00, 0x12, 0x34};  // code 3 with zero frames: libopus refuses it
    case Kind::kEmpty:
      return {};
    case Kind::kOversize:
      return std::vector<uint8_t>(webrtc::acm1::AudioCodingModuleImpl::kMaxPayloadSizeBytes + 1, 0x5A);
  }
  return {};
}

TEST(QuvoJitterBufferScenarioTest, ScenarioTable) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    webrtc::acm1::AudioCodingModuleImpl acm(1);
    ASSERT_EQ(acm.RegisterReceiveCodec(webrtc::MakeCodecInst(111, "opus", 48000, 480, 2, 64000)), 0);
    auto* jb = static_cast<QuvoJitterBuffer*>(acm.GetJitterBuffer());

    std::map<uint16_t, int> indexOfSeq;
    const int lastTick = row.plan.rbegin()->first;
    std::vector<int16_t> out(kFrames * 2);
    int previousIndex = -1;      // index decoded at the previous tick, or -1
    int run = 0;                 // consecutive packets decoded up to this tick
    int lastDecodedIndex = -1;   // for the order check
    int firstDecodeAfterResume = -1;
    int continuousBlocks = 0;
    double worstSnr = 1000;

    for (int tick = 0; tick <= lastTick + 2; ++tick) {
      auto it = row.plan.find(tick);
      if (it != row.plan.end()) {
        for (const Arrival& a : it->second) {
          const uint16_t seq = row.seqOf(a.index);
          indexOfSeq[seq] = a.index;
          webrtc::WebRtcRTPHeader header;
          header.header.payloadType = 111;
          header.header.sequenceNumber = seq;
          header.header.timestamp = 3632218015u + 480u * a.index;
          const std::vector<uint8_t> payload = PayloadFor(a);
          const int32_t result = acm.IncomingPacket(payload.data(), static_cast<int32_t>(payload.size()), header);
          EXPECT_EQ(result, a.kind == Kind::kOversize ? -1 : 0);
        }
      }
      const uint64_t before = jb->GetCounters().decodedPackets;
      EXPECT_FALSE(jb->RecOut(out.data(), kFrames));
      const bool decoded = jb->GetCounters().decodedPackets == before + 1;
      ASSERT_LE(jb->GetCounters().decodedPackets, before + 1) << "one step per 10 ms pull";
      EXPECT_EQ(jb->BufferedFrames(), 0) << "tick " << tick;
      if (!decoded) {
        previousIndex = -1;
        run = 0;
        continue;
      }
      const int index = indexOfSeq.at(static_cast<uint16_t>(jb->LastDecodedSequenceNumber()));
      EXPECT_GT(index, lastDecodedIndex) << "continuity: never backwards, never twice (tick " << tick << ")";
      lastDecodedIndex = index;
      if (tick >= row.resumeTick && firstDecodeAfterResume < 0) firstDecodeAfterResume = tick;
      run = (previousIndex >= 0 && index == previousIndex + 1) ? run + 1 : 1;
      if (run > kSettleBlocks) {
        // Once the decoder has settled after a disturbance, every block
        // carries the tone where the sender put it (delayed by the encoder's
        // look-ahead).
        const double snr = test::ToneSnrDb(out.data(), kFrames, static_cast<long>(index) * kFrames - test::kLookahead);
        worstSnr = std::min(worstSnr, snr);
        ++continuousBlocks;
      }
      previousIndex = index;
    }

    jb->ServiceWorkerSide();
    const auto c = jb->GetCounters();
    EXPECT_EQ(c.decodedPackets, row.decoded);
    EXPECT_EQ(c.concealments, row.concealments);
    EXPECT_EQ(c.silenceSteps, row.silence);
    EXPECT_EQ(c.badPackets, row.bad);
    EXPECT_EQ(c.droppedFrames, 0u);
    ASSERT_GE(firstDecodeAfterResume, 0) << "playback never resumed";
    EXPECT_LE(firstDecodeAfterResume - row.resumeTick, row.maxRecovery) << "recovery time in ticks";
    EXPECT_GT(continuousBlocks, 30);
    EXPECT_GT(worstSnr, 20.0) << "decoded blocks continue the tone";
  }
}

// In order, the jitter buffer's output is exactly what a plain decoder makes
// of the same packets.
TEST(QuvoJitterBufferScenarioTest, InOrderOutputEqualsAPlainDecode) {
  webrtc::acm1::AudioCodingModuleImpl acm(1);
  ASSERT_EQ(acm.RegisterReceiveCodec(webrtc::MakeCodecInst(111, "opus", 48000, 480, 2, 64000)), 0);
  int error = 0;
  OpusDecoder* reference = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<int16_t> got(kFrames * 2), want(QuvoJitterBuffer::kDecodeFrames * 2);
  for (int i = 0; i < 100; ++i) {
    webrtc::WebRtcRTPHeader header;
    header.header.payloadType = 111;
    header.header.sequenceNumber = static_cast<uint16_t>(65530 + i);
    const auto& packet = TonePackets()[i];
    ASSERT_EQ(acm.IncomingPacket(packet.data(), static_cast<int32_t>(packet.size()), header), 0);
    acm.GetJitterBuffer()->RecOut(got.data(), kFrames);
    ASSERT_EQ(opus_decode(reference, packet.data(), static_cast<opus_int32>(packet.size()), want.data(),
                          QuvoJitterBuffer::kDecodeFrames, 0),
              kFrames);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "block " << i;
  }
  opus_decoder_destroy(reference);
}

}  // namespace
}  // namespace quvo::audio
