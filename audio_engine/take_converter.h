#pragma once
// Converts a finished raw take (headerless 16-bit little-endian stereo at
// 48000 Hz) into an Ogg Opus file. Runs on the take recorder's writer thread.
#include <atomic>
#include <string>

namespace quvo::mixer {

// True when the Ogg Opus file was written to its end. On any failure the
// output file is removed, so no half file is left behind. Paths are UTF-8.
// When cancel is given and becomes true (on any thread), the conversion stops
// before its next frame and fails.
bool ConvertTakeToOpus(const char* rawPath, const char* opusPath, int bitsPerSample = 16,
                       int sampleRate = 48000, int endianness = 0, const std::atomic<bool>* cancel = nullptr);
bool EncodeRawToOpus(const char* rawPath, const char* opusPath, int bitsPerSample, int sampleRate,
                     int endianness, const std::atomic<bool>* cancel = nullptr);

// The comment header packet: vendor, one ENCODER comment and the padding that
// fills the packet's last lacing segment (exposed for tests).
std::string BuildOpusTags(const std::string& vendor);

}  // namespace quvo::mixer
