#pragma once
// Helpers of the network-audio tests: a stereo test tone, real Opus packets
// of it (the sender's encoder settings), tone comparison and a capture of
// the log file's records.
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/logging.h"
#include "tests/support/log_capture.h"

namespace quvo::audio::test {

constexpr int kFrames = 480;  // 10 ms
constexpr double kLeftHz = 440.0;
constexpr double kRightHz = 660.0;
constexpr double kAmplitude = 8000.0;
// The restricted-low-delay encoder's look-ahead at 48000 Hz, in frames.
constexpr int kLookahead = 120;

inline double ToneAt(long frame, int channel) {
  const double hz = channel == 0 ? kLeftHz : kRightHz;
  return kAmplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(frame) / 48000.0);
}

// Interleaved stereo tone frames [first, first + frames).
inline std::vector<int16_t> Tone(long first, int frames) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    out[2 * i] = static_cast<int16_t>(std::lround(ToneAt(first + i, 0)));
    out[2 * i + 1] = static_cast<int16_t>(std::lround(ToneAt(first + i, 1)));
  }
  return out;
}

// SNR in dB of a decoded block against the tone that starts at toneFrame.
inline double ToneSnrDb(const int16_t* block, int frames, long toneFrame) {
  double signal = 0, noise = 0;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < 2; ++c) {
      const double want = ToneAt(toneFrame + i, c);
      const double diff = block[2 * i + c] - want;
      signal += want * want;
      noise += diff * diff;
    }
  }
  if (noise <= 0) return 200.0;
  return 10.0 * std::log10(signal / noise);
}

// Real Opus packets of the tone, one per 10 ms, encoded as the sender does.
inline std::vector<std::vector<uint8_t>> EncodeTonePackets(int count) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < count; ++i) {
    const std::vector<int16_t> pcm = Tone(static_cast<long>(i) * kFrames, kFrames);
    std::vector<uint8_t> packet(256);
    const int n = opus_encode(enc, pcm.data(), kFrames, packet.data(), 256);
    packet.resize(n > 0 ? n : 0);
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(enc);
  return packets;
}

// A hundred of them, made once per test program.
inline const std::vector<std::vector<uint8_t>>& TonePackets() {
  static const auto packets = EncodeTonePackets(100);
  return packets;
}

using LogCapture = bm::test::LogCapture;

}  // namespace quvo::audio::test
