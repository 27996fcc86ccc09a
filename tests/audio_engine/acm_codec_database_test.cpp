/*
 * Tests a codec database that holds one Opus record at index 0, followed by an entry named "Null"
 * with payload type -1. Each test calls the static ACMCodecDB functions and, where they exist, the
 * matching AudioCodingModule functions, and expects the same answers from both. Lookups by id or
 * by name, frequency and channels must reject anything but Opus, and they must leave the output
 * record in a set state. Full-record checks test the ranges for payload type, packet size and
 * rate, and codec creation gives an object only for Opus names.
 */
#include "audio_engine/acm_codec_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio_engine/acm_audio_coding_module.h"

namespace webrtc {
namespace {

using acm2::ACMCodecDB;

// The defaults equal the database record, so Opus() alone is that record and each row changes one
// field; note that MakeCodecInst takes its arguments in another order (pltype, name, plfreq,
// pacsize, channels, rate).
CodecInst Opus(int pltype = 120, int pacsize = 960, int channels = 2, int rate = 64000, int plfreq = 48000,
               const char* name = "opus") {
  return MakeCodecInst(pltype, name, plfreq, pacsize, channels, rate);
}

TEST(AcmCodecDatabaseTest, HoldsExactlyTheOpusRecord) {
  EXPECT_EQ(AudioCodingModule::NumberOfCodecs(), 1);
  CodecInst codec;
  ASSERT_EQ(ACMCodecDB::Codec(0, &codec), 0);
  EXPECT_EQ(codec.pltype, 120);
  EXPECT_STREQ(codec.plname, "opus");
  EXPECT_EQ(codec.plfreq, 48000);
  EXPECT_EQ(codec.pacsize, 960);
  EXPECT_EQ(codec.channels, 2);
  EXPECT_EQ(codec.rate, 64000);

  // Payload type 7 marks the record, so the loop can show that a failed lookup leaves it alone.
  CodecInst untouched = Opus(7);
  // Every one of these ids is out of range for a one-codec database; id 1 is the "Null" entry
  // checked at the end, which lookups must not accept as a codec.
  for (int id : {1, -1, 2, 100}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ACMCodecDB::Codec(id, &untouched), -1);
    EXPECT_EQ(AudioCodingModule::Codec(id, &untouched), -1);
    EXPECT_EQ(untouched.pltype, 7);
    EXPECT_EQ(ACMCodecDB::CodecFreq(id), -1);
    EXPECT_EQ(ACMCodecDB::BasicCodingBlock(id), -1);
    EXPECT_FALSE(ACMCodecDB::OwnsDecoder(id));
  }
  EXPECT_EQ(ACMCodecDB::CodecFreq(0), 48000);
  // The valid id gives 0 here, unlike the -1 returned for bad ids above.
  EXPECT_EQ(ACMCodecDB::BasicCodingBlock(0), 0);
  EXPECT_FALSE(ACMCodecDB::OwnsDecoder(0));
  EXPECT_EQ(ACMCodecDB::DecoderType(0), acm2::kDecoderOpus);
  const auto* settings = ACMCodecDB::Settings(0);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->num_packet_sizes, 4);
  EXPECT_EQ(std::vector<int>(settings->packet_sizes_samples, settings->packet_sizes_samples + 4),
            (std::vector<int>{480, 960, 1920, 2880}));
  EXPECT_EQ(settings->channel_support, 2);
  EXPECT_EQ(ACMCodecDB::database_[1].pltype, -1);
  EXPECT_STREQ(ACMCodecDB::database_[1].plname, "Null");
}

TEST(AcmCodecDatabaseTest, LookupByNameFrequencyAndChannels) {
  struct Row {
    const char* name;
    int frequency;
    int channels;
    int expected;
  };
  // Names match without regard to case, but prefixes and trailing spaces fail. A frequency of -1
  // matches any rate, and 1 or 2 channels pass while 0 or 3 fail.
  const std::vector<Row> rows = {
      {"opus", 48000, 2, 0}, {"OPUS", 48000, 2, 0}, {"Opus", 48000, 1, 0}, {"opus", -1, 2, 0},
      {"opus", 16000, 2, -1}, {"opus", 48000, 3, -1}, {"opus", 48000, 0, -1}, {"PCMU", 8000, 1, -1},
      {"ISAC", 16000, 1, -1}, {"opu", 48000, 2, -1}, {"opus ", 48000, 2, -1}, {"", 48000, 2, -1},
      {"telephone-event", 8000, 1, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.frequency) + " " + std::to_string(row.channels));
    EXPECT_EQ(ACMCodecDB::CodecId(row.name, row.frequency, row.channels), row.expected);
    EXPECT_EQ(AudioCodingModule::Codec(row.name, row.frequency, row.channels), row.expected);
    CodecInst filled = Opus(99, 480, 7, 1234, 8000, "x");
    const int result = AudioCodingModule::Codec(row.name, &filled, row.frequency, row.channels);
    EXPECT_EQ(result, row.expected);
    // On success the record is the database's, except that channels follows the request. On
    // failure the fields are reset to pltype -1, an empty name and zeros, and channels is not
    // checked.
    if (row.expected == 0) {
      EXPECT_EQ(filled.pltype, 120);
      EXPECT_STREQ(filled.plname, "opus");
      EXPECT_EQ(filled.plfreq, 48000);
      EXPECT_EQ(filled.pacsize, 960);
      EXPECT_EQ(filled.channels, row.channels);
      EXPECT_EQ(filled.rate, 64000);
    } else {
      EXPECT_EQ(filled.pltype, -1);
      EXPECT_STREQ(filled.plname, "");
      EXPECT_EQ(filled.plfreq, 0);
      EXPECT_EQ(filled.pacsize, 0);
      EXPECT_EQ(filled.rate, 0);
    }
    // The out parameter starts at 42 so that an unwritten value would show; it must equal the
    // return value.
    CodecInst record = MakeCodecInst(111, row.name, row.frequency, 480, row.channels, 64000);
    int mirror = 42;
    EXPECT_EQ(ACMCodecDB::ReceiverCodecNumber(record, &mirror), row.expected);
    EXPECT_EQ(mirror, row.expected);
  }
  EXPECT_EQ(ACMCodecDB::CodecId(nullptr, 48000, 2), -1);
}

TEST(AcmCodecDatabaseTest, ValidityCheckOfFullRecords) {
  struct Row {
    std::string name;
    CodecInst codec;
    int expected;
  };
  CodecInst unterminated = Opus();
  // With no terminating zero the name cannot match, and the row expects kInvalidCodec.
  std::memset(unterminated.plname, 'o', sizeof(unterminated.plname));  // no terminating zero
  // The bounds are: payload type 0 to 127, packet sizes from the settings list only (so 240
  // fails), and rate 6000 to 510000 inclusive. A wrong frequency, a wrong channel count or another
  // name gives kInvalidCodec.
  const std::vector<Row> rows = {
      {"database record", Opus(), 0},
      {"10 ms", Opus(120, 480), 0},
      {"40 ms", Opus(120, 1920), 0},
      {"60 ms", Opus(120, 2880), 0},
      {"what the sender uses", Opus(111, 480, 2, 64000), 0},
      {"mono", Opus(111, 480, 1), 0},
      {"payload type 0", Opus(0), 0},
      {"payload type 127", Opus(127), 0},
      {"payload type 128", Opus(128), ACMCodecDB::kInvalidPayloadtype},
      {"payload type -1", Opus(-1), ACMCodecDB::kInvalidPayloadtype},
      {"packet 240", Opus(120, 240), ACMCodecDB::kInvalidPacketSize},
      {"packet 80", Opus(120, 80), ACMCodecDB::kInvalidPacketSize},
      {"packet 0", Opus(120, 0), ACMCodecDB::kInvalidPacketSize},
      {"packet -480", Opus(120, -480), ACMCodecDB::kInvalidPacketSize},
      {"rate 5999", Opus(120, 960, 2, 5999), ACMCodecDB::kInvalidRate},
      {"rate 6000", Opus(120, 960, 2, 6000), 0},
      {"rate 510000", Opus(120, 960, 2, 510000), 0},
      {"rate 510001", Opus(120, 960, 2, 510001), ACMCodecDB::kInvalidRate},
      {"16000 Hz", Opus(120, 960, 2, 64000, 16000), ACMCodecDB::kInvalidCodec},
      {"three channels", Opus(120, 960, 3), ACMCodecDB::kInvalidCodec},
      {"PCMU", MakeCodecInst(0, "PCMU", 8000, 160, 1, 64000), ACMCodecDB::kInvalidCodec},
      {"name without terminator", unterminated, ACMCodecDB::kInvalidCodec},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The out parameter is checked only on success; after a failure its value is left unasserted.
    int mirror = -7;
    EXPECT_EQ(ACMCodecDB::CodecNumber(row.codec, &mirror), row.expected);
    if (row.expected == 0) {
      EXPECT_EQ(mirror, 0);
    }
    // IsCodecValid is expected to be true exactly when the row's expected code is zero or more.
    EXPECT_EQ(AudioCodingModule::IsCodecValid(row.codec), row.expected >= 0);
  }
}

TEST(AcmCodecDatabaseTest, CreatesOnlyOpusCodecObjects) {
  auto opus = ACMCodecDB::CreateCodecInstance(Opus());
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->CodecId(), 0);
  EXPECT_NE(dynamic_cast<acm2::ACMOpus*>(opus.get()), nullptr);
  // An upper-case name with payload type 111 and 10 ms packets still creates a codec, as the
  // lookup tests predict.
  EXPECT_NE(ACMCodecDB::CreateCodecInstance(Opus(111, 480, 2, 64000, 48000, "OPUS")), nullptr);
  // Every other name, the empty one included, must give null.
  for (const char* name : {"ISAC", "PCMU", "PCMA", "ILBC", "AMR", "AMR-WB", "CELT", "G722", "G7221", "CN", "G729",
                           "G7291", "speex", "L16", "telephone-event", "red", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ACMCodecDB::CreateCodecInstance(MakeCodecInst(0, name, 8000, 160, 1, 64000)), nullptr);
  }
}

}  // namespace
}  // namespace webrtc
