// An Ogg Opus file as a backing track: opened and decoded by a file input's
// reader thread while 10 ms blocks are taken from it, to the end of the file
// or at most 30 s of audio.
#include <cstdio>
#include <string>
#include <vector>

#include "audio_engine/file_input.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int kFrames = 480;
constexpr int kMaxBlocks = 3000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = quvo::fuzz::ScratchDir() + "/track.opus";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  quvo::fuzz::Check(file != nullptr, "the scratch file opens");
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);

  quvo::mixer::FileInput input(path);
  if (!input.StartReader()) return 0;
  input.GetLength();
  input.Play();
  std::vector<int16_t> block(kFrames * 2);
  int blocks = 0;
  int idleRefills = 0;  // a decoding error makes no progress; a hole once
  while (blocks < kMaxBlocks && idleRefills < 4) {
    input.StartReader();  // one refill on the reader thread, waited for
    if (input.BufferedSamples() == 0) {
      if (input.DecodedToEnd()) break;
      ++idleRefills;
      continue;
    }
    idleRefills = 0;
    do {
      input.ProcessBlock(block.data(), kFrames);
      ++blocks;
    } while (input.BufferedSamples() >= kFrames * 2 && blocks < kMaxBlocks);
  }
  input.Stop();
  return 0;
}
