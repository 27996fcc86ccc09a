/*
 * Turns a headerless 16-bit little-endian stereo 48000 Hz file into an Ogg Opus file.
 * PaddedRawReader converts the bytes into float frames. Once the input ends, it appends pre-skip
 * frames predicted by linear prediction, so the decoder's trim does not cut the real end.
 * EncodeRawToOpus sets up the encoder, writes OpusHead and OpusTags each onto their own pages,
 * then encodes 20 ms frames and packs the packets into pages limited by segment count and by one
 * second of audio. A guard removes the output file on every failure after it is opened.
 */
#include "audio_engine/take_converter.h"

#include <ogg/ogg.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "common/logging.h"
#include "common/message_codes.h"

namespace quvo::mixer {

namespace {

constexpr int kChannels = 2;
constexpr int kFrameSize = 960;  // 20 ms at 48 kHz, per channel
constexpr int kLpcOrder = 32;
constexpr int kMaxOggDelay = 48000;  // one second, in 48 kHz samples
// 255 × 255 = 65025 bytes, the fill target passed to libogg's page functions.
constexpr long kPageFill = 255 * 255;

// Reported on standard error (as the command-line encoder does) and in the log.
void Report(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  logging::Log(logging::Error, "ConvertTakeToOpus() - " + line, FILLOG);
}

std::string Format(const char* format, const char* value) {
  char buffer[512];
  // Output longer than 511 characters is truncated.
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Least significant byte first: 48000 = 0x0000BB80 is written as 80 BB 00 00.
void PutLe32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutLe16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

// 19 bytes in total: 8 for the magic, then version, channel count, 2 for pre-skip, 4 for rate, 2
// for gain and 1 for mapping family.
std::string BuildOpusHead(int preskip) {
  std::string head = "OpusHead";
  head.push_back(1);  // version
  head.push_back(kChannels);
  PutLe16(head, static_cast<uint16_t>(preskip));
  PutLe32(head, 48000);
  PutLe16(head, 0);  // output gain
  head.push_back(0);  // mapping family 0, no table
  return head;
}

// Order-32 linear prediction of each channel from one read's samples, used to
// extend the end of the input past the decoder's pre-skip without a click.
void LpcCoefficients(const float* x, int n, int stride, double* lpc) {
  double aut[kLpcOrder + 1];
  for (int lag = 0; lag <= kLpcOrder; ++lag) {
    double d = 0;
    // Autocorrelation of one channel of the interleaved data; stride steps over the other channel.
    for (int i = lag; i < n; ++i) d += static_cast<double>(x[i * stride]) * x[(i - lag) * stride];
    aut[lag] = d;
  }
  // The stop test ends the recursion once the prediction error collapses. For all-zero input
  // aut[0] is 0, so the error 0 is below epsilon 1e-10, the loop breaks at once, every coefficient
  // stays 0 and the extension is silence.
  double error = aut[0] * (1.0 + 1e-10);
  const double epsilon = 1e-9 * aut[0] + 1e-10;
  for (int i = 0; i < kLpcOrder; ++i) lpc[i] = 0;
  for (int i = 0; i < kLpcOrder; ++i) {
    if (error < epsilon) break;
    double r = -aut[i + 1];
    for (int j = 0; j < i; ++j) r -= lpc[j] * aut[i - j];
    r /= error;
    lpc[i] = r;
    for (int j = 0; j < i / 2; ++j) {
      const double tmp = lpc[j];
      lpc[j] += r * lpc[i - 1 - j];
      lpc[i - 1 - j] += r * tmp;
    }
    // For odd i, the middle coefficient has no partner in the pairwise update above, so it is
    // updated here on its own.
    if (i & 1) lpc[i / 2] += lpc[i / 2] * r;
    error *= 1.0 - r * r;
  }
  // Coefficient j is scaled by 0.99^(j+1), 0.99 then 0.9801 and so on, which makes the predicted
  // tail decay rather than ring on.
  double damp = 0.99;
  for (int j = 0; j < kLpcOrder; ++j) {
    lpc[j] *= damp;
    damp *= 0.99;
  }
}

// Reads the raw input as float frames and, once it runs out, appends
// `extra` frames (the pre-skip) so that the decoder's pre-skip does not cut
// off the end of the take.
class PaddedRawReader {
 public:
  PaddedRawReader(std::FILE* file, int extra) : file_(file), extraLeft_(extra) {}

  // Reads up to frames frames into out (interleaved); returns the count.
  int Read(float* out, int frames) {
    if (inputDone_) return TakeExtra(out, frames);
    // Each frame takes 4 bytes (2 channels × 2 bytes), so 960 frames need 3840 bytes.
    bytes_.resize(static_cast<size_t>(frames) * kChannels * 2);
    const size_t got = std::fread(bytes_.data(), 1, bytes_.size(), file_);
    if (std::ferror(file_)) readError_ = true;
    // A trailing partial frame, when the byte count is not a multiple of 4, is dropped.
    const int n = static_cast<int>(got / (kChannels * 2));
    for (int i = 0; i < n * kChannels; ++i) {
      // The low byte is ORed with the high byte shifted up, and the cast restores the sign: bytes
      // 00 80 give -32768, which becomes -1.0.
      const int16_t s = static_cast<int16_t>(bytes_[2 * i] | (bytes_[2 * i + 1] << 8));
      out[i] = static_cast<float>(s) / 32768.0f;
    }
    originalFrames_ += n;
    // A short read, from end of file or an error, ends the input for good.
    if (n == frames) return n;
    inputDone_ = true;
    PrepareExtra(out, n);
    // The rest of this call is filled from the extension, so the frame is as full as the remaining
    // extra allows.
    return n + TakeExtra(out + n * kChannels, frames - n);
  }

  int64_t originalFrames() const { return originalFrames_; }
  bool readError() const { return readError_; }

 private:
  void PrepareExtra(const float* last, int n) {
    extra_.assign(static_cast<size_t>(extraLeft_) * kChannels, 0.0f);
    // The prediction uses only the samples of this final read. With 64 or fewer, the extension
    // stays zeros; more than 64 also guarantees the 32-sample history below exists.
    if (n <= 64 || extraLeft_ == 0) return;
    for (int c = 0; c < kChannels; ++c) {
      double lpc[kLpcOrder];
      LpcCoefficients(last + c, n, kChannels, lpc);
      double work[kLpcOrder];
      for (int j = 0; j < kLpcOrder; ++j) work[j] = last[(n - kLpcOrder + j) * kChannels + c];
      // work[] holds the latest kLpcOrder samples, oldest first.
      for (int i = 0; i < extraLeft_; ++i) {
        double y = 0;
        // work[kLpcOrder - 1 - j] is the sample j + 1 steps back, so y = -Σ lpc[j]·x[t-1-j].
        for (int j = 0; j < kLpcOrder; ++j) y -= work[kLpcOrder - 1 - j] * lpc[j];
        // The window slides and takes the prediction, so each new sample builds on the ones
        // already predicted.
        std::memmove(work, work + 1, sizeof(double) * (kLpcOrder - 1));
        work[kLpcOrder - 1] = y;
        extra_[static_cast<size_t>(i) * kChannels + c] = static_cast<float>(y);
      }
    }
  }

  int TakeExtra(float* out, int frames) {
    const int n = std::min(frames, extraLeft_);
    // Returns 0 once the extension is used up, which the encoder loop reads as the end of the
    // stream.
    if (n <= 0) return 0;
    std::memcpy(out, extra_.data() + extraUsed_ * kChannels, sizeof(float) * n * kChannels);
    extraUsed_ += n;
    extraLeft_ -= n;
    return n;
  }

  std::FILE* file_;
  int extraLeft_;
  int extraUsed_ = 0;
  bool inputDone_ = false;
  bool readError_ = false;
  int64_t originalFrames_ = 0;
  std::vector<uint8_t> bytes_;
  std::vector<float> extra_;
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct EncoderDeleter {
  void operator()(OpusMSEncoder* e) const { opus_multistream_encoder_destroy(e); }
};

class OggStream {
 public:
  ~OggStream() {
    if (ready_) ogg_stream_clear(&os_);
  }
  // ready_ records whether initialization succeeded, so the destructor clears only state that was
  // set up.
  bool Init(int serial) { return ready_ = (ogg_stream_init(&os_, serial) == 0); }
  ogg_stream_state* get() { return &os_; }

 private:
  ogg_stream_state os_{};
  bool ready_ = false;
};

// A short write of either the header or the body yields false.
bool WritePage(std::FILE* out, const ogg_page& page) {
  return std::fwrite(page.header, 1, page.header_len, out) == static_cast<size_t>(page.header_len) &&
         std::fwrite(page.body, 1, page.body_len, out) == static_cast<size_t>(page.body_len);
}

}  // namespace

std::string BuildOpusTags(const std::string& vendor) {
  static const std::string kComment = "ENCODER=opusenc from 1 1";
  std::string tags = "OpusTags";
  PutLe32(tags, static_cast<uint32_t>(vendor.size()));
  tags += vendor;
  PutLe32(tags, 1);
  PutLe32(tags, static_cast<uint32_t>(kComment.size()));
  tags += kComment;
  const size_t length = tags.size();
  // The length is rounded up so that the packet ends with a lacing segment of 254: with length
  // 100, (100 + 512 + 255) / 255 × 255 - 1 = 764, giving segments 255, 255, 254. There are always
  // at least 511 zero bytes of padding.
  const size_t padded = (length + 512 + 255) / 255 * 255 - 1;
  tags.resize(padded, '\0');
  return tags;
}

bool EncodeRawToOpus(const char* rawPath, const char* opusPath, int bitsPerSample, int sampleRate,
                     int endianness, const std::atomic<bool>* cancel) {
  if (bitsPerSample != 16 || sampleRate != 48000 || endianness != 0) {
    Report("Error: only 16-bit little-endian input at 48000 Hz is supported.\n");
    return false;
  }
  // A serial number per stream, from the time and the process id.
  std::minstd_rand random(static_cast<unsigned>(std::time(nullptr)) ^
                          ((static_cast<unsigned>(getpid()) & 65535u) << 15));
  const int serial = static_cast<int>(random() & 0x7fffffff);
  const std::string tags = BuildOpusTags(opus_get_version_string());

  File in(std::fopen(rawPath, "rb"));
  if (!in) {
    Report(std::string(rawPath) + ": " + std::strerror(errno) + "\n");
    return false;
  }

  // Mapping family 0 with two channels: one coupled stream.
  int error = OPUS_OK, streams = 0, coupled = 0;
  unsigned char mapping[8] = {};
  std::unique_ptr<OpusMSEncoder, EncoderDeleter> encoder(opus_multistream_surround_encoder_create(
      48000, kChannels, 0, &streams, &coupled, mapping, OPUS_APPLICATION_AUDIO, &error));
  if (error != OPUS_OK || !encoder) {
    Report(Format("Error cannot create encoder: %s\n", opus_strerror(error)));
    return false;
  }
  const int m = std::clamp((48000 + 1000) / 1000, 8, 48);
  // m = clamp(49, 8, 48) = 48. With one stream, one of them coupled: ((64000 + 32000) × 64 + 32) /
  // 64 = 96000 bits/s, which passes the range check and the 512000 cap.
  int bitrate = ((64000 * streams + 32000 * coupled) * (m + 16) + 32) / 64;
  if (bitrate > 1024000 * kChannels || bitrate < 500) {
    Report("Error: Bitrate " + std::to_string(bitrate) +
           " bits/sec is insane.\nDid you mistake bits for kilobits?\n"
           "--bitrate values from 6-256 kbit/sec per channel are meaningful.\n");
    return false;
  }
  bitrate = std::min(bitrate, 256000 * kChannels);
  struct Setting {
    const char* message;
    int result;
  };
  OpusMSEncoder* st = encoder.get();
  // Every ctl call runs, in order, while the array is built, before any result is checked; the
  // first failure in the array is the one reported.
  const Setting settings[] = {
      {"Error OPUS_SET_BITRATE returned: %s\n", opus_multistream_encoder_ctl(st, OPUS_SET_BITRATE(bitrate))},
      {"Error OPUS_SET_VBR returned: %s\n", opus_multistream_encoder_ctl(st, OPUS_SET_VBR(1))},
      {"Error OPUS_SET_VBR_CONSTRAINT returned: %s\n",
       opus_multistream_encoder_ctl(st, OPUS_SET_VBR_CONSTRAINT(0))},
      {"Error OPUS_SET_COMPLEXITY returned: %s\n", opus_multistream_encoder_ctl(st, OPUS_SET_COMPLEXITY(10))},
      {"Error OPUS_SET_PACKET_LOSS_PERC returned: %s\n",
       opus_multistream_encoder_ctl(st, OPUS_SET_PACKET_LOSS_PERC(0))},
  };
  for (const auto& s : settings) {
    if (s.result != OPUS_OK) {
      Report(Format(s.message, opus_strerror(s.result)));
      return false;
    }
  }
  // The depth is clamped to 8..24, so 16 here. A failure here only warns.
  const int lsb = opus_multistream_encoder_ctl(st, OPUS_SET_LSB_DEPTH(std::clamp(bitsPerSample, 8, 24)));
  if (lsb != OPUS_OK) std::fprintf(stderr, "Warning OPUS_SET_LSB_DEPTH returned: %s\n", opus_strerror(lsb));
  opus_int32 lookahead = 0;
  const int la = opus_multistream_encoder_ctl(st, OPUS_GET_LOOKAHEAD(&lookahead));
  if (la != OPUS_OK) {
    Report(Format("Error OPUS_GET_LOOKAHEAD returned: %s\n", opus_strerror(la)));
    return false;
  }
  const int codingRate = 48000;
  // With a coding rate of 48000 the factor is 1, so pre-skip equals the lookahead, and with
  // sampleRate 48000 the extra frames equal the pre-skip.
  const int preskip = lookahead * (48000 / codingRate);
  const int extra = preskip * sampleRate / 48000;
  // For the single stream here, (1275 × 3 + 7) × 1 = 3832 bytes.
  const int maxPacket = (1275 * 3 + 7) * streams;
  std::vector<unsigned char> packet(maxPacket);

  File out(std::fopen(opusPath, "wb"));
  if (!out) {
    Report(std::string(opusPath) + ": " + std::strerror(errno) + "\n");
    return false;
  }
  // From here on a failure must not leave a half file behind.
  bool ok = false;
  struct RemoveUnlessOk {
    const char* path;
    File* file;
    bool* ok;
    // The guard is declared after out, so it runs first on every return. It closes the file before
    // deleting it.
    ~RemoveUnlessOk() {
      if (*ok) return;
      file->reset();
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } guard{opusPath, &out, &ok};

  OggStream os;
  if (!os.Init(serial)) {
    Report("Error: stream init failed\n");
    return false;
  }
  ogg_page page;
  auto writeHeaderPacket = [&](const std::string& bytes, int packetno, bool bos) {
    ogg_packet op{};
    op.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    op.bytes = static_cast<long>(bytes.size());
    op.b_o_s = bos ? 1 : 0;
    op.packetno = packetno;
    ogg_stream_packetin(os.get(), &op);
    // Flushing puts each header packet on its own page(s) ahead of any audio; only OpusHead
    // carries the beginning-of-stream flag.
    while (ogg_stream_flush(os.get(), &page) != 0) {
      if (!WritePage(out.get(), page)) {
        Report("Error: failed writing header to output stream\n");
        return false;
      }
    }
    return true;
  };
  const std::string head = BuildOpusHead(preskip);
  if (!writeHeaderPacket(head, 0, true) || !writeHeaderPacket(tags, 1, false)) return false;

  std::vector<float> input(static_cast<size_t>(kFrameSize) * kChannels);
  PaddedRawReader reader(in.get(), extra);

  ogg_int64_t encGranule = 0, lastGranule = 0;
  int lastSegments = 0;
  int pending = -1;  // frames of the frame in `input`, -1 when none is read
  bool eos = false;
  int64_t packetno = 2;
  while (!eos) {
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      Report("Conversion cancelled.\n");
      return false;
    }
    if (pending < 0) {
      pending = reader.Read(input.data(), kFrameSize);
      // A first read shorter than a frame means this first packet is also the last one.
      eos = pending < kFrameSize;
    }
    // The part of the frame not read is zeroed, so a short final frame is padded with silence
    // rather than old samples.
    std::fill(input.begin() + pending * kChannels, input.end(), 0.0f);
    const int bytes = opus_multistream_encode_float(st, input.data(), kFrameSize, packet.data(), maxPacket);
    if (bytes < 0) {
      Report(Format("Encoding failed: %s. Aborting.\n", opus_strerror(bytes)));
      return false;
    }
    encGranule += kFrameSize * 48000 / codingRate;
    // This counts lacing segments in 255-byte steps: a 300-byte packet counts 2.
    const int segments = (bytes + 255) / 255;
    // Before the new packet is added, pages are flushed when it would push the pending page past
    // 255 segments or when the pending audio spans more than one second. Byte 26 of an Ogg page
    // header is its segment count.
    while (((segments <= 255 && lastSegments + segments > 255) || encGranule - lastGranule > kMaxOggDelay) &&
           ogg_stream_flush_fill(os.get(), &page, kPageFill) != 0) {
      // A page on which no packet ends carries granule position -1, so it does not move
      // lastGranule.
      if (ogg_page_packets(&page) != 0) lastGranule = ogg_page_granulepos(&page);
      lastSegments -= page.header[26];
      if (!WritePage(out.get(), page)) {
        Report("Error: failed writing data to output stream\n");
        return false;
      }
    }
    // Read ahead, so that the packet that ends the stream is known as such.
    if (!eos) {
      // A read-ahead of 0 frames marks the packet just encoded as the last. A partial read-ahead
      // leaves eos false; that frame is encoded next, and the read after it returns 0.
      pending = reader.Read(input.data(), kFrameSize);
      if (pending == 0) eos = true;
    } else {
      pending = -1;
    }
    ogg_packet op{};
    op.packet = packet.data();
    op.bytes = bytes;
    op.granulepos = encGranule;
    op.packetno = packetno++;
    op.e_o_s = eos ? 1 : 0;
    if (eos) {
      // The final granule is the input length in 48 kHz samples, rounded up, plus the pre-skip:
      // 100000 input frames end at 100000 + pre-skip. Decoders then drop the zero padding and the
      // predicted extension.
      op.granulepos = (reader.originalFrames() * 48000 + sampleRate - 1) / sampleRate + preskip;
    }
    ogg_stream_packetin(os.get(), &op);
    lastSegments += segments;
    for (;;) {
      // A flush is forced at the end of the stream, when one more frame would pass one second
      // since the last granule written, or when the page holds 255 segments; otherwise libogg
      // emits a page only when it considers one full.
      const bool flush = eos || encGranule + kFrameSize - lastGranule > kMaxOggDelay || lastSegments >= 255;
      const int got = flush ? ogg_stream_flush_fill(os.get(), &page, kPageFill)
                            : ogg_stream_pageout_fill(os.get(), &page, kPageFill);
      if (got == 0) break;
      if (ogg_page_packets(&page) != 0) lastGranule = ogg_page_granulepos(&page);
      lastSegments -= page.header[26];
      if (!WritePage(out.get(), page)) {
        Report("Error: failed writing data to output stream\n");
        return false;
      }
    }
  }
  // A read error is checked only after the loop. The input read so far has been encoded, but
  // failing here lets the guard delete the output.
  if (reader.readError()) {
    Report(std::string(rawPath) + ": read error\n");
    return false;
  }
  // The file is released so the close result can be checked. If the close fails, the guard finds a
  // null pointer and only removes the path.
  std::FILE* f = out.release();
  if (std::fclose(f) != 0) {
    Report(std::string(opusPath) + ": " + std::strerror(errno) + "\n");
    return false;
  }
  // ok is set only after every step has succeeded, so the guard keeps the file.
  ok = true;
  return true;
}

bool ConvertTakeToOpus(const char* rawPath, const char* opusPath, int bitsPerSample, int sampleRate,
                       int endianness, const std::atomic<bool>* cancel) {
  // Forwards every argument unchanged.
  return EncodeRawToOpus(rawPath, opusPath, bitsPerSample, sampleRate, endianness, cancel);
}

}  // namespace quvo::mixer
