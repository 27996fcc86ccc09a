/*
 * Holds the one-row Opus table and answers lookups and checks from it. Name matching goes through
 * NameEquals, which reads at most the record's 32 name bytes and ignores letter case. CodecNumber
 * runs its validity checks on top of the name lookup in a fixed order. Each per-id accessor checks
 * the id against kNumCodecs before indexing the tables.
 */
#include "audio_engine/acm_codec_database.h"

#include <strings.h>

#include <cstring>

namespace webrtc {

CodecInst MakeCodecInst(int pltype, const char* plname, int plfreq, int pacsize, int channels, int rate) {
  CodecInst codec;
  codec.pltype = pltype;
  // The copy stops one byte short of plname's end, which starts zeroed, so the name stays
  // terminated; a null name leaves it empty.
  if (plname != nullptr) std::strncpy(codec.plname, plname, sizeof(codec.plname) - 1);
  codec.plfreq = plfreq;
  codec.pacsize = pacsize;
  codec.channels = channels;
  codec.rate = rate;
  return codec;
}

namespace acm2 {
namespace {

// Compares a name that may lack its terminating zero (a record filled by a
// caller) with a table name, ignoring letter case.
bool NameEquals(const char* name, size_t maxLength, const char* tableName) {
  if (name == nullptr) return false;
  // strnlen stops at maxLength, so a full name without a zero is read no further; the lengths must
  // match exactly, so "opusx" fails against "opus".
  const size_t length = strnlen(name, maxLength);
  return length == std::strlen(tableName) && strncasecmp(name, tableName, length) == 0;
}

}  // namespace

// The closing Null row lies beyond kNumCodecs, where every lookup loop stops, so it is never
// matched.
const CodecInst ACMCodecDB::database_[kNumCodecs + 1] = {
    {120, "opus", 48000, 960, 2, 64000},
    {-1, "Null", -1, -1, -1, -1},
};

// 10, 20, 40 and 60 ms; basic coding block 0; stereo; the codec object does
// not own its decoder.
const ACMCodecDB::CodecSettings ACMCodecDB::codec_settings_[kNumCodecs] = {
    {4, {480, 960, 1920, 2880, 0, 0}, 0, 2, false},
};

const NetEqDecoder ACMCodecDB::neteq_decoders_[kNumCodecs] = {kDecoderOpus};

int ACMCodecDB::Codec(int codecId, CodecInst* codec) {
  if (codecId < 0 || codecId >= kNumCodecs || codec == nullptr) return -1;
  *codec = database_[codecId];
  return 0;
}

bool ACMCodecDB::IsOpusRateValid(int rate) { return rate >= 6000 && rate <= 510000; }

int ACMCodecDB::CodecNumber(const CodecInst& codec, int* mirrorId) {
  const int codecId = CodecId(codec);
  if (codecId == -1) return kInvalidCodec;
  // The checks run in a fixed order (codec, payload type, packet size, rate), and the first one
  // that fails decides the code: payload type 128 gives kInvalidPayloadtype even with a bad packet
  // size.
  if (codec.pltype < 0 || codec.pltype > 127) return kInvalidPayloadtype;

  const CodecSettings& settings = codec_settings_[codecId];
  bool packetSizeOk = false;
  // Only the first num_packet_sizes entries are compared: 960 passes, while 1000 gives
  // kInvalidPacketSize.
  for (int i = 0; i < settings.num_packet_sizes; ++i) {
    if (settings.packet_sizes_samples[i] == codec.pacsize) packetSizeOk = true;
  }
  if (!packetSizeOk || codec.pacsize < 1) return kInvalidPacketSize;

  // The rate is checked only for Opus: 64000 passes, while 5000 gives kInvalidRate.
  if (NameEquals(codec.plname, sizeof(codec.plname), "opus") && !IsOpusRateValid(codec.rate)) {
    return kInvalidRate;
  }
  if (mirrorId != nullptr) *mirrorId = codecId;
  return codecId;
}

int ACMCodecDB::CodecId(const CodecInst& codec) {
  // The buffer is one byte longer than plname and zeroed, so it stays terminated even when the
  // caller's name fills all 32 bytes.
  char name[sizeof(codec.plname) + 1] = {};
  std::memcpy(name, codec.plname, sizeof(codec.plname));
  return CodecId(name, codec.plfreq, codec.channels);
}

int ACMCodecDB::CodecId(const char* payloadName, int frequency, int channels) {
  for (int id = 0; id < kNumCodecs; ++id) {
    if (!NameEquals(payloadName, sizeof(CodecInst::plname), database_[id].plname)) continue;
    // A frequency of -1 matches any entry and 44100 matches none; channels pass for 1 or 2
    // whatever the table row holds.
    const bool frequencyOk = frequency == database_[id].plfreq || frequency == -1;
    const bool channelsOk = channels == 1 || channels == 2;  // Opus codes either
    if (frequencyOk && channelsOk) return id;
  }
  return -1;
}

// Unlike CodecNumber, this checks no payload type, packet size or rate: a receive record needs
// only its name, frequency and channels to match.
int ACMCodecDB::ReceiverCodecNumber(const CodecInst& codec, int* mirrorId) {
  const int codecId = CodecId(codec);
  if (mirrorId != nullptr) *mirrorId = codecId;
  return codecId;
}

int ACMCodecDB::CodecFreq(int codecId) {
  if (codecId < 0 || codecId >= kNumCodecs) return -1;
  return database_[codecId].plfreq;
}

int ACMCodecDB::BasicCodingBlock(int codecId) {
  if (codecId < 0 || codecId >= kNumCodecs) return -1;
  return codec_settings_[codecId].basic_block_samples;
}

bool ACMCodecDB::OwnsDecoder(int codecId) {
  if (codecId < 0 || codecId >= kNumCodecs) return false;
  return codec_settings_[codecId].owns_decoder;
}

const ACMCodecDB::CodecSettings* ACMCodecDB::Settings(int codecId) {
  if (codecId < 0 || codecId >= kNumCodecs) return nullptr;
  return &codec_settings_[codecId];
}

int ACMCodecDB::DecoderType(int codecId) {
  if (codecId < 0 || codecId >= kNumCodecs) return -1;
  return neteq_decoders_[codecId];
}

// The choice rests on the name alone, so frequency and channels are not checked; ACMOpus sets
// codec number 0 in its own constructor.
std::unique_ptr<ACMGenericCodec> ACMCodecDB::CreateCodecInstance(const CodecInst& codec) {
  if (NameEquals(codec.plname, sizeof(codec.plname), "opus")) {
    return std::make_unique<ACMOpus>(codec);
  }
  return nullptr;
}

}  // namespace acm2
}  // namespace webrtc
