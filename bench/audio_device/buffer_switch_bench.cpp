// Cost of one buffer switch of the sound-card device: capture conversion,
// resampling at 44100 Hz, delivery, playout request, resampling and output
// conversion, for a block of the card's buffer size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_windows_asio.h"
#include "audio_device/driver_registry.h"
#include "tests/audio_device/test_driver/test_driver.h"

namespace {

// The engine side at its cheapest: takes the block, gives a constant one.
class NullTransport : public webrtc::AudioTransport {
 public:
  // Discards the captured block and reports a microphone level of 0.
  int32_t RecordedDataIsAvailable(const void*, uint32_t, uint8_t, uint8_t, uint32_t, uint32_t, int32_t, uint32_t,
                                  bool, uint32_t& newMicLevel) override {
    newMicLevel = 0;
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t, uint8_t, uint32_t, void* out,
                           uint32_t& nSamplesOut) override {
    auto* s = static_cast<int16_t*>(out);
    // Writes two values per frame, so 480 frames fill 960 int16 values; the cast wraps the growing
    // product into int16 range.
    for (uint32_t i = 0; i < 2 * nSamples; ++i) s[i] = static_cast<int16_t>(i * 7);
    nSamplesOut = nSamples;
    return 0;
  }
};

void BM_BufferSwitch(benchmark::State& state, double rate, long bufferSize, long type) {
  // mkstemp fills in the XXXXXX in place, so the template must be a writable array.
  char path[] = "/tmp/bm_bench_registryXXXXXX";
  int fd = mkstemp(path);
  const char* clsid = "{00000000-0000-0000-0000-000000000001}";
  // A registry file with one entry that maps this clsid to the test driver library.
  std::string text = std::string("[Bench]\ndescription=Bench\nclsid=") + clsid + "\npath=" BM_TEST_DRIVER_PATH "\n";
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot write the registry file");
    return;
  }
  close(fd);
  // Overwrites any existing value, so the device's driver lookup goes through this file.
  setenv(quvo::audio_device::kDriverRegistryEnv, path, 1);
  bm::test::TestDriverConfig config;
  config.rates = {rate};
  config.rate = rate;
  config.preferredSize = bufferSize;
  config.sampleType = type;
  config.timer = false;
  // The test driver is configured for this clsid before the device initialises, with only the one
  // rate listed.
  bm::test::TestDriverConfigure(clsid, config);

  webrtc::AudioDeviceBuffer buffer;
  NullTransport engine;
  buffer.RegisterAudioCallback(&engine);
  {
    webrtc::AudioDeviceWindowsAsio device(1);
    device.AttachAudioBuffer(&buffer);
    if (device.Init() != 0) {
      state.SkipWithError("device did not initialise");
    } else {
      long index = 0;
      for (auto _ : state) {
        device.ProcessBuffer(index);
        // Alternates 0 and 1, the two halves of the driver's double buffer, as successive buffer
        // switches do.
        index ^= 1;
      }
      // Items are frames, so the reported rate is frames per second: 1000 iterations of 480 frames
      // count as 480000.
      state.SetItemsProcessed(state.iterations() * bufferSize);
      state.counters["frames_per_block"] = static_cast<double>(bufferSize);
      device.Terminate();
    }
  }
  // Removed only after the device's scope has closed and the device is gone.
  unlink(path);
}

// 480 and 441 frames are each 10 ms at their rates; the 44100 Hz cases add the resampling path.
BENCHMARK_CAPTURE(BM_BufferSwitch, int16_48000_480, 48000.0, 480L, static_cast<long>(ASIOSTInt16LSB));
BENCHMARK_CAPTURE(BM_BufferSwitch, int32_48000_480, 48000.0, 480L, static_cast<long>(ASIOSTInt32LSB));
BENCHMARK_CAPTURE(BM_BufferSwitch, float32_48000_480, 48000.0, 480L, static_cast<long>(ASIOSTFloat32LSB));
BENCHMARK_CAPTURE(BM_BufferSwitch, int24_44100_441, 44100.0, 441L, static_cast<long>(ASIOSTInt24LSB));
BENCHMARK_CAPTURE(BM_BufferSwitch, float32_44100_256, 44100.0, 256L, static_cast<long>(ASIOSTFloat32LSB));
BENCHMARK_CAPTURE(BM_BufferSwitch, float32_48000_64, 48000.0, 64L, static_cast<long>(ASIOSTFloat32LSB));

}  // namespace

BENCHMARK_MAIN();
