#pragma once
// Signals, raw files and Ogg Opus files for the audio engine tests.
#include <opus/opusfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "audio_engine/take_converter.h"

namespace quvo::mixer::test {

// Interleaved stereo, both channels the same sine.
inline std::vector<int16_t> StereoTone(double hz, int frames, double amplitude, int64_t startFrame = 0) {
  std::vector<int16_t> s(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * M_PI * hz * static_cast<double>(startFrame + i) / 48000.0);
    s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(std::lround(v));
  }
  return s;
}

// Amplitude of the hz component of one channel of interleaved stereo.
inline double ToneAmplitude(const std::vector<int16_t>& s, double hz, int channel = 0) {
  const size_t frames = s.size() / 2;
  if (frames == 0) return 0;
  double i = 0, q = 0;
  for (size_t n = 0; n < frames; ++n) {
    const double phase = 2 * M_PI * hz * static_cast<double>(n) / 48000.0;
    i += s[2 * n + channel] * std::cos(phase);
    q += s[2 * n + channel] * std::sin(phase);
  }
  return 2 * std::sqrt(i * i + q * q) / static_cast<double>(frames);
}

// The frequency (Hz) of the strongest component of one channel of
// interleaved stereo at rate: the peak of a Hann-windowed spectrum over the
// middle of the signal (at most 65536 frames), refined between bins. 0 for
// fewer than 1024 frames.
inline double DominantFrequency(const std::vector<int16_t>& s, int channel = 0, double rate = 48000) {
  const size_t frames = s.size() / 2;
  size_t n = 1024;
  if (frames < n) return 0;
  while (n * 2 <= frames && n < 65536) n *= 2;
  const size_t first = (frames - n) / 2;
  std::vector<std::complex<double>> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
    x[i] = w * s[2 * (first + i) + channel];
  }
  // Iterative radix-2 transform.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < len / 2; ++k, w *= step) {
        const std::complex<double> a = x[i + k], b = x[i + k + len / 2] * w;
        x[i + k] = a + b;
        x[i + k + len / 2] = a - b;
      }
    }
  }
  size_t peak = 1;
  for (size_t k = 1; k < n / 2; ++k)
    if (std::abs(x[k]) > std::abs(x[peak])) peak = k;
  double offset = 0;
  if (peak > 1 && peak + 1 < n / 2) {
    const double a = std::log(std::abs(x[peak - 1]) + 1e-9), b = std::log(std::abs(x[peak]) + 1e-9),
                 c = std::log(std::abs(x[peak + 1]) + 1e-9);
    if (a - 2 * b + c != 0) offset = 0.5 * (a - c) / (a - 2 * b + c);
  }
  return (static_cast<double>(peak) + offset) * rate / static_cast<double>(n);
}

inline bool WriteRaw(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  return static_cast<bool>(out);
}

inline std::vector<int16_t> ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return s;
}

// An Ogg Opus file of a tone, through the take converter.
inline bool MakeOpusTone(const std::string& dir, const std::string& name, double hz, int frames,
                         double amplitude = 10000) {
  const std::string raw = dir + "/" + name + ".pcm";
  return WriteRaw(raw, StereoTone(hz, frames, amplitude)) &&
         ConvertTakeToOpus(raw.c_str(), (dir + "/" + name).c_str(), 16, 48000, 0);
}

// Everything op_read_stereo gives for the file, in its own block sizes.
inline std::vector<int16_t> DecodeAll(const std::string& path) {
  std::vector<int16_t> all;
  int error = 0;
  OggOpusFile* f = op_open_file(path.c_str(), &error);
  if (!f) return all;
  std::vector<int16_t> buffer(11520);
  for (;;) {
    const int n = op_read_stereo(f, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + 2 * n);
  }
  op_free(f);
  return all;
}

}  // namespace quvo::mixer::test
