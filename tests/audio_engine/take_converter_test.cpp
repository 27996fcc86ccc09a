/*
 * Tests the conversion of a raw 16-bit stereo take into an Ogg Opus file, and the building of its
 * comment header. ParseOgg splits an output file into pages and packets with libogg, so the tests
 * can check page placement, granules and end flags. EncoderLookahead asks libopus for the delay
 * that the converter's pre-skip and final granule must include. Decoding back through opusfile
 * checks length, header fields and signal. The remaining tests cover empty and short inputs and
 * show that each failed or cancelled call leaves no output file.
 */
#include "audio_engine/take_converter.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <opus/opusfile.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/audio_engine/audio_test_util.h"
#include "tests/support/test_support.h"

namespace quvo::mixer {
namespace {

// One packet as libogg returns it. page lets a test see whether a header sits alone on its page.
struct OggPacketInfo {
  std::string bytes;
  int64_t granule;
  bool bos, eos;
  int page;  // index of the page the packet ends on
};

// The per-page vectors are indexed by page in file order, and packets is in stream order.
struct OggLayout {
  std::vector<OggPacketInfo> packets;
  std::vector<int> packetsPerPage;
  std::vector<int64_t> pageGranules;
  std::vector<int> pageSerials;
};

// Hands the whole file to the sync layer in one buffer, then takes each page and every packet
// completed on it. The stream state is keyed to the first page's serial, so packets come only from
// that stream. The tests check separately that all pages share one serial.
OggLayout ParseOgg(const std::string& path) {
  OggLayout layout;
  const std::string data = bm::test::ReadFile(path);
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(data.size()));
  std::copy(data.begin(), data.end(), buffer);
  ogg_sync_wrote(&sync, static_cast<long>(data.size()));
  ogg_stream_state stream;
  bool streamReady = false;
  ogg_page page;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    if (!streamReady) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      streamReady = true;
    }
    layout.pageSerials.push_back(ogg_page_serialno(&page));
    layout.pageGranules.push_back(ogg_page_granulepos(&page));
    layout.packetsPerPage.push_back(ogg_page_packets(&page));
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    while (ogg_stream_packetout(&stream, &packet) == 1) {
      // A packet comes out once the page that ends it has been added, so the last page read is the
      // page it ends on.
      layout.packets.push_back({std::string(reinterpret_cast<char*>(packet.packet), packet.bytes),
                                packet.granulepos, packet.b_o_s != 0, packet.e_o_s != 0,
                                static_cast<int>(layout.pageGranules.size()) - 1});
    }
  }
  if (streamReady) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return layout;
}

// Builds a stereo 48 kHz encoder with mapping family 0 only to read its lookahead. That value is
// the expected pre-skip and the amount added to the last granule.
int EncoderLookahead() {
  int error = 0, streams = 0, coupled = 0;
  unsigned char mapping[2];
  OpusMSEncoder* e = opus_multistream_surround_encoder_create(48000, 2, 0, &streams, &coupled, mapping,
                                                              OPUS_APPLICATION_AUDIO, &error);
  opus_int32 lookahead = 0;
  opus_multistream_encoder_ctl(e, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_multistream_encoder_destroy(e);
  return lookahead;
}

// Reads the little-endian 32-bit value at byte at, which is how the OpusTags length and count
// fields are stored.
uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8) |
         (static_cast<uint8_t>(s[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}

class TakeConverterTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  bm::test::TempDir dir_;
};

TEST_F(TakeConverterTest, CommentPacketFillsItsLastLacingSegment) {
  const std::string tags = BuildOpusTags("libopus 1.1-beta");
  // Content is 8 bytes of magic, the vendor length, 16 vendor bytes, the comment count, one
  // comment length and 24 comment bytes, 60 in all. Zeros follow up to 764, where 764 + 1 = 3 ×
  // 255.
  EXPECT_EQ(tags.size(), 764u);  // 60 bytes of content, padded
  EXPECT_EQ(tags.substr(0, 8), "OpusTags");
  EXPECT_EQ(Le32(tags, 8), 16u);
  EXPECT_EQ(tags.substr(12, 16), "libopus 1.1-beta");
  EXPECT_EQ(Le32(tags, 28), 1u);
  EXPECT_EQ(Le32(tags, 32), 24u);
  EXPECT_EQ(tags.substr(36, 24), "ENCODER=opusenc from 1 1");
  EXPECT_EQ(tags.find_first_not_of('\0', 60), std::string::npos);
  for (size_t vendorLength : {0u, 13u, 200u, 1000u}) {
    const std::string t = BuildOpusTags(std::string(vendorLength, 'v'));
    // 44 bytes are fixed: 8 of magic, three 4-byte fields and the 24-byte comment. Whatever the
    // vendor's length, the padded size plus one is a multiple of 255, and the padding is at least
    // 512 bytes.
    const size_t content = 44 + vendorLength;
    EXPECT_EQ((t.size() + 1) % 255, 0u) << vendorLength;
    EXPECT_GE(t.size() - content, 512u) << vendorLength;
  }
}

// A tone of 1.5 s through the converter and back through opusfile: exact
// length, the headers the format asks for, and the tone still there.
TEST_F(TakeConverterTest, ConvertedToneDecodesWithExactLengthHeadersAndSignal) {
  // 1.5 s at 48 kHz plus 123 frames, so the take does not end on a packet boundary. op_pcm_total
  // must still report it exactly, which only works if the final granule trims the last packet.
  constexpr int kFrames = 72000 + 123;
  const auto tone = test::StereoTone(440, kFrames, 12000);
  ASSERT_TRUE(test::WriteRaw(Path("take_1.pcm"), tone));
  ASSERT_TRUE(ConvertTakeToOpus(Path("take_1.pcm").c_str(), Path("take_1.opus").c_str(), 16, 48000, 0));

  int error = 0;
  OggOpusFile* f = op_open_file(Path("take_1.opus").c_str(), &error);
  ASSERT_NE(f, nullptr) << error;
  EXPECT_EQ(op_pcm_total(f, -1), kFrames);
  const OpusHead* head = op_head(f, -1);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->version, 1);
  EXPECT_EQ(head->channel_count, 2);
  EXPECT_EQ(head->pre_skip, static_cast<unsigned>(EncoderLookahead()));
  EXPECT_EQ(head->input_sample_rate, 48000u);
  EXPECT_EQ(head->output_gain, 0);
  EXPECT_EQ(head->mapping_family, 0);
  EXPECT_EQ(head->stream_count, 1);
  EXPECT_EQ(head->coupled_count, 1);
  const OpusTags* tags = op_tags(f, -1);
  ASSERT_NE(tags, nullptr);
  EXPECT_STREQ(tags->vendor, opus_get_version_string());
  ASSERT_EQ(tags->comments, 1);
  EXPECT_STREQ(tags->user_comments[0], "ENCODER=opusenc from 1 1");
  op_free(f);

  const auto decoded = test::DecodeAll(Path("take_1.opus"));
  // Both vectors hold interleaved samples, so equal sizes mean an equal frame count once the
  // pre-skip has been dropped.
  ASSERT_EQ(decoded.size(), tone.size());
  // Signal to noise over the whole take, the encoder's delay already removed
  // by the pre-skip.
  double signal = 0, noise = 0;
  for (size_t i = 0; i < tone.size(); ++i) {
    signal += double(tone[i]) * tone[i];
    const double d = double(decoded[i]) - tone[i];
    noise += d * d;
  }
  // Noise is floored at 1 so that a perfect match cannot divide by zero. Above 20 dB, the noise
  // energy is under a hundredth of the signal energy.
  const double snr = 10 * std::log10(signal / std::max(noise, 1.0));
  EXPECT_GT(snr, 20.0);
  EXPECT_NEAR(test::ToneAmplitude(decoded, 440, 0), 12000, 600);
  EXPECT_NEAR(test::ToneAmplitude(decoded, 440, 1), 12000, 600);
}

// Low, middle and high tones keep their pitch through the converter.
TEST_F(TakeConverterTest, TonesKeepTheirPitch) {
  for (double hz : {110.0, 1000.0, 3150.0, 9000.0}) {
    ASSERT_TRUE(test::MakeOpusTone(dir_.path(), "pitch.opus", hz, 48000, 8000));
    EXPECT_NEAR(test::DominantFrequency(test::DecodeAll(Path("pitch.opus")), 0), hz, 1.0);
    EXPECT_NEAR(test::DominantFrequency(test::DecodeAll(Path("pitch.opus")), 1), hz, 1.0);
  }
}

TEST_F(TakeConverterTest, PagesFollowTheLayout) {
  // 3 s at 48 kHz is 144000 frames, which makes 150 packets of 960 frames.
  ASSERT_TRUE(test::WriteRaw(Path("t.pcm"), test::StereoTone(1000, 48000 * 3, 8000)));
  ASSERT_TRUE(ConvertTakeToOpus(Path("t.pcm").c_str(), Path("t.opus").c_str()));
  const OggLayout layout = ParseOgg(Path("t.opus"));
  ASSERT_GE(layout.packets.size(), 3u);
  // Headers alone on their own pages, the first one beginning the stream.
  EXPECT_EQ(layout.packets[0].bytes.substr(0, 8), "OpusHead");
  EXPECT_EQ(layout.packets[0].bytes.size(), 19u);
  EXPECT_TRUE(layout.packets[0].bos);
  EXPECT_EQ(layout.packetsPerPage[0], 1);
  EXPECT_EQ(layout.pageGranules[0], 0);
  EXPECT_EQ(layout.packets[1].bytes.substr(0, 8), "OpusTags");
  EXPECT_EQ(layout.packets[1].page, 1);
  EXPECT_EQ(layout.packetsPerPage[1], 1);
  EXPECT_EQ(layout.pageGranules[1], 0);
  // 150 frames of 20 ms, then the end packet with the padded pre-skip.
  EXPECT_EQ(layout.packets.size(), 2u + 150u + 1u);
  EXPECT_TRUE(layout.packets.back().eos);
  // The last granule counts every frame plus the encoder's lookahead.
  EXPECT_EQ(layout.pageGranules.back(), 144000 + EncoderLookahead());
  for (int serial : layout.pageSerials) EXPECT_EQ(serial, layout.pageSerials[0]);
  // No audio page holds more than a second of audio.
  for (size_t p = 3; p < layout.pageGranules.size(); ++p) {
    EXPECT_LE(layout.pageGranules[p] - layout.pageGranules[p - 1], 48000 + 960) << p;
  }
}

TEST_F(TakeConverterTest, EmptyAndOneFrameInputs) {
  const int preskip = EncoderLookahead();
  struct Case {
    int frames;
    size_t audioPackets;
  } cases[] = {{0, 1}, {960, 2}, {100, 1}};
  for (const auto& c : cases) {
    const std::string raw = Path("c" + std::to_string(c.frames) + ".pcm");
    const std::string opus = raw + ".opus";
    ASSERT_TRUE(test::WriteRaw(raw, test::StereoTone(300, c.frames, 5000)));
    ASSERT_TRUE(ConvertTakeToOpus(raw.c_str(), opus.c_str()));
    const OggLayout layout = ParseOgg(opus);
    ASSERT_EQ(layout.packets.size(), 2 + c.audioPackets) << c.frames;
    EXPECT_TRUE(layout.packets.back().eos);
    // For instance, the 100-frame case must end at granule 100 + lookahead, and opusfile must then
    // report exactly 100 frames.
    EXPECT_EQ(layout.packets.back().granule, c.frames + preskip) << c.frames;
    int error = 0;
    OggOpusFile* f = op_open_file(opus.c_str(), &error);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(op_pcm_total(f, -1), c.frames);
    op_free(f);
    EXPECT_EQ(test::DecodeAll(opus).size(), static_cast<size_t>(c.frames) * 2);
  }
}

TEST_F(TakeConverterTest, FailuresLeaveNoOutput) {
  EXPECT_FALSE(ConvertTakeToOpus(Path("missing.pcm").c_str(), Path("missing.opus").c_str()));
  EXPECT_FALSE(std::filesystem::exists(Path("missing.opus")));

  ASSERT_TRUE(test::WriteRaw(Path("ok.pcm"), test::StereoTone(300, 4800, 5000)));
  // The output folder does not exist, and the failed call must not create any part of that path.
  EXPECT_FALSE(ConvertTakeToOpus(Path("ok.pcm").c_str(), Path("no/such/folder/ok.opus").c_str()));
  EXPECT_FALSE(std::filesystem::exists(Path("no")));

  // Other input formats are refused rather than misread.
  EXPECT_FALSE(ConvertTakeToOpus(Path("ok.pcm").c_str(), Path("ok24.opus").c_str(), 24, 48000, 0));
  EXPECT_FALSE(ConvertTakeToOpus(Path("ok.pcm").c_str(), Path("ok44.opus").c_str(), 16, 44100, 0));
  EXPECT_FALSE(std::filesystem::exists(Path("ok24.opus")));
  EXPECT_FALSE(std::filesystem::exists(Path("ok44.opus")));

  // A raw path that is a folder: reading fails once the output is open, and
  // the half-written output goes.
  std::filesystem::create_directory(Path("folder.pcm"));
  // Opening the folder as input fails only after the output was created, so this case shows the
  // partial file is removed.
  EXPECT_FALSE(ConvertTakeToOpus(Path("folder.pcm").c_str(), Path("folder.opus").c_str()));
  EXPECT_FALSE(std::filesystem::exists(Path("folder.opus")));

  // A cancelled conversion fails and leaves nothing; not cancelled, the same
  // call converts.
  std::atomic<bool> cancel{true};
  // With cancel already set the call fails and leaves nothing. Cleared, the same arguments convert
  // all 4800 frames.
  EXPECT_FALSE(ConvertTakeToOpus(Path("ok.pcm").c_str(), Path("cancelled.opus").c_str(), 16, 48000, 0, &cancel));
  EXPECT_FALSE(std::filesystem::exists(Path("cancelled.opus")));
  cancel = false;
  EXPECT_TRUE(ConvertTakeToOpus(Path("ok.pcm").c_str(), Path("cancelled.opus").c_str(), 16, 48000, 0, &cancel));
  EXPECT_EQ(test::DecodeAll(Path("cancelled.opus")).size(), 4800u * 2);
}

}  // namespace
}  // namespace quvo::mixer
