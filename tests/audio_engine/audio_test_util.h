#pragma once
// Signals, raw files and Ogg Opus files for the audio engine tests.
#include <opus/opusfile.h>

#include <cmath>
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
