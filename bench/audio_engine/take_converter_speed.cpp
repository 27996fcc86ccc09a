// Encodes the same 30 s raw take with the take converter and with the
// opusenc command at the same bitrate (96 kbit/s), VBR and complexity 10,
// and prints both times and their ratio (converter time / opusenc time).
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "audio_engine/take_converter.h"

int main() {
  char pattern[] = "/tmp/bm-converter-speed-XXXXXX";
  // mkdtemp replaces the trailing X's of pattern in place, so pattern must be a writable array and
  // not a string literal; dir takes a copy of the resulting path.
  const std::string dir = mkdtemp(pattern);
  const std::string raw = dir + "/take.pcm";
  constexpr int kSeconds = 30;
  // Interleaved stereo: 48000 frames a second × 30 s × 2 channels = 2,880,000 samples, so the loop
  // below runs over half that many frames.
  std::vector<int16_t> pcm(48000 * kSeconds * 2);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 300);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double t = static_cast<double>(i) / 48000;
    const double v = 6000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 1330 * t) + noise(random);
    // Both channels get the same value, so the take holds identical left and right.
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(v);
  }
  FILE* out = std::fopen(raw.c_str(), "wb");
  // Samples are written as 2-byte units in the host's byte order, while the opusenc command reads
  // them as little-endian (--raw-endianness 0).
  std::fwrite(pcm.data(), 2, pcm.size(), out);
  std::fclose(out);

  auto seconds = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Starting at 1e9 makes the first run's time the first minimum, so each figure is the best of
  // the three runs.
  double ours = 1e9, theirs = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    if (!quvo::mixer::ConvertTakeToOpus(raw.c_str(), (dir + "/ours.opus").c_str())) {
      std::fprintf(stderr, "conversion failed\n");
      return 1;
    }
    ours = std::min(ours, seconds(start));
    // The paths are single-quoted so the shell takes each as one word.
    const std::string command = "opusenc --quiet --raw --raw-bits 16 --raw-rate 48000 --raw-chan 2 "
                                "--raw-endianness 0 --bitrate 96 --vbr --comp 10 '" +
                                raw + "' '" + dir + "/theirs.opus'";
    start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "opusenc failed (is opus-tools installed?)\n");
      return 1;
    }
    theirs = std::min(theirs, seconds(start));
  }
  const auto oursSize = std::filesystem::file_size(dir + "/ours.opus");
  const auto theirsSize = std::filesystem::file_size(dir + "/theirs.opus");
  std::printf("input: %d s of 48 kHz stereo, 96 kbit/s VBR, complexity 10 (best of 3)\n", kSeconds);
  // kSeconds / ours is the speed against real time: 0.5 s for 30 s of audio prints 60.0x.
  std::printf("take converter: %.3f s (%.1fx real time), %ju bytes\n", ours, kSeconds / ours,
              static_cast<uintmax_t>(oursSize));
  std::printf("opusenc:        %.3f s (%.1fx real time), %ju bytes\n", theirs, kSeconds / theirs,
              static_cast<uintmax_t>(theirsSize));
  // A ratio above 1 means the converter took longer than opusenc.
  std::printf("ratio converter/opusenc: %.2f\n", ours / theirs);
  std::filesystem::remove_all(dir);
  return 0;
}
