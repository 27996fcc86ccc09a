#pragma once
// The codec database of the audio coding module, cut down to one codec: Opus
// at 48000 Hz. The module interface's static codec list, its validity check of
// a codec record, the receive-payload registration of every channel and the
// decoder created for an arriving payload type are all answered from this
// table, so the engine offers and accepts Opus only.
//
// Everything here is static and immutable; any thread.
#include <cstddef>
#include <memory>

namespace webrtc {

// A codec record (the kit's): payload type, payload name, sampling frequency
// in Hz, packet size in samples per channel, channels, rate in bit/s.
struct CodecInst {
  int pltype = 0;
  char plname[32] = {};
  int plfreq = 0;
  int pacsize = 0;
  int channels = 0;
  int rate = 0;
};

// Fills a record; the name is cut to 31 characters.
CodecInst MakeCodecInst(int pltype, const char* plname, int plfreq, int pacsize, int channels, int rate);

namespace acm2 {

// NetEq's decoder types; only Opus is used.
enum NetEqDecoder {
  kDecoderOpus = 0,
};

// A codec object of the module, created for one database entry.
class ACMGenericCodec {
 public:
  ACMGenericCodec(int codecId, const CodecInst& codec) : codecId_(codecId), codec_(codec) {}
  virtual ~ACMGenericCodec() = default;
  int CodecId() const { return codecId_; }
  const CodecInst& Codec() const { return codec_; }

 private:
  int codecId_;
  CodecInst codec_;
};

class ACMOpus : public ACMGenericCodec {
 public:
  explicit ACMOpus(const CodecInst& codec) : ACMGenericCodec(0, codec) {}
};

class ACMCodecDB {
 public:
  enum {
    kOpus = 0,
    kNumCodecs,  // the closing row is not counted
    kNone = -1,
  };
  static constexpr int kMaxNumPacketSize = 6;

  // Result codes of the validity check.
  static constexpr int kInvalidCodec = -10;
  static constexpr int kInvalidPayloadtype = -30;
  static constexpr int kInvalidPacketSize = -40;
  static constexpr int kInvalidRate = -50;

  struct CodecSettings {
    int num_packet_sizes;
    int packet_sizes_samples[kMaxNumPacketSize];
    int basic_block_samples;
    int channel_support;
    bool owns_decoder;
  };

  // 0 and the record for a valid codec number; -1 (record untouched) else.
  static int Codec(int codecId, CodecInst* codec);
  // The validity check: the codec number, or kInvalidCodec, kInvalidPayloadtype,
  // kInvalidPacketSize or kInvalidRate. *mirrorId gets the same number.
  static int CodecNumber(const CodecInst& codec, int* mirrorId);
  // Lookup by name (any letter case), frequency (or -1: not applicable) and
  // channels; the codec number or -1.
  static int CodecId(const CodecInst& codec);
  static int CodecId(const char* payloadName, int frequency, int channels);
  static int ReceiverCodecNumber(const CodecInst& codec, int* mirrorId);
  static int CodecFreq(int codecId);
  static int BasicCodingBlock(int codecId);
  static bool OwnsDecoder(int codecId);
  static const CodecSettings* Settings(int codecId);
  static int DecoderType(int codecId);  // a NetEqDecoder, or -1
  // A new codec object for the record's name, or null for any name but
  // "opus".
  static std::unique_ptr<ACMGenericCodec> CreateCodecInstance(const CodecInst& codec);
  static bool IsOpusRateValid(int rate);

  // The table itself, closing row included (kNumCodecs + 1 rows).
  static const CodecInst database_[kNumCodecs + 1];
  static const CodecSettings codec_settings_[kNumCodecs];
  static const NetEqDecoder neteq_decoders_[kNumCodecs];
};

}  // namespace acm2
}  // namespace webrtc
