// Latency of the PulseAudio device's playout stream as the server reports it
// while the device runs: a PulseAudio server of its own with a null sink,
// the device playing a tone into it and recording the sink's monitor for a
// few seconds. Prints min/median/max of the reported latency beside the
// 10 ms period, and the breaks heard in the tone that came back (an
// underrun of the short buffer would show there).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_linux_pulse.h"
#include "tests/support/test_support.h"

namespace {

constexpr double kToneHz = 1000;
constexpr double kAmplitude = 12000;
constexpr size_t kCaptureFrames = 48000 * 8;

// Plays the tone and keeps what comes back, without allocating on the
// device's threads.
class ToneTransport : public webrtc::AudioTransport {
 public:
  ToneTransport() : captured_(kCaptureFrames) {}
  int32_t RecordedDataIsAvailable(const void* samples, uint32_t nSamples, uint8_t, uint8_t, uint32_t, uint32_t,
                                  int32_t, uint32_t, bool, uint32_t& newMicLevel) override {
    newMicLevel = 0;
    const auto* in = static_cast<const int16_t*>(samples);
    size_t have = frames_.load();
    size_t n = std::min<size_t>(nSamples, captured_.size() - have);
    for (size_t i = 0; i < n; ++i) captured_[have + i] = in[2 * i];
    frames_.store(have + n);
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t, uint8_t, uint32_t rate, void* out,
                           uint32_t& nSamplesOut) override {
    auto* s = static_cast<int16_t*>(out);
    for (uint32_t i = 0; i < nSamples; ++i, ++played_) {
      s[2 * i] = s[2 * i + 1] =
          static_cast<int16_t>(std::lrint(kAmplitude * std::sin(2 * M_PI * kToneHz * played_ / rate)));
    }
    nSamplesOut = nSamples;
    return 0;
  }
  size_t frames() const { return frames_.load(); }
  // Frames of [from, frames()) where the tone breaks (dropped or silent
  // samples), counted once per 10 ms.
  int Breaks(size_t from) const {
    const double w = 2 * M_PI * kToneHz / 48000, c = 2 * std::cos(w);
    int breaks = 0;
    size_t lastBreak = 0;
    for (size_t n = from + 1; n + 1 < frames(); ++n) {
      double r = std::fabs(captured_[n + 1] + captured_[n - 1] - c * captured_[n]) / (kAmplitude * w);
      if (r > 0.5 && (breaks == 0 || n - lastBreak > 480)) {
        ++breaks;
        lastBreak = n;
      }
    }
    return breaks;
  }

 private:
  std::vector<int16_t> captured_;
  std::atomic<size_t> frames_{0};
  uint64_t played_ = 0;
};

struct ServerFigures {
  long bufferUs = -1;          // audio queued for the stream at the server
  long configuredSinkUs = -1;  // the sink's buffer the server set up for it
};

long NumberAfter(const std::string& text, const std::string& key, size_t from = 0) {
  size_t at = text.find(key, from);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size());
}

// The server's own figures, as pactl prints them.
ServerFigures ReadServerFigures() {
  ServerFigures f;
  std::string inputs, sinks;
  char chunk[4096];
  for (auto [command, out] : {std::pair{"pactl list sink-inputs", &inputs}, std::pair{"pactl list sinks", &sinks}}) {
    FILE* p = ::popen(command, "r");
    if (!p) return f;
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), p)) > 0) out->append(chunk, n);
    ::pclose(p);
  }
  f.bufferUs = NumberAfter(inputs, "Buffer Latency: ");
  size_t sinkLatency = sinks.find("Latency: ");
  if (sinkLatency != std::string::npos) f.configuredSinkUs = NumberAfter(sinks, "configured ", sinkLatency);
  return f;
}

void Print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("  %-36s min %6.2f  median %6.2f  max %6.2f ms\n", what, ms.front(), ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  bm::test::TempDir dir;
  bm::test::ScopedEnv runtime("PULSE_RUNTIME_PATH", dir.path() + "/runtime");
  bm::test::ScopedEnv state("PULSE_STATE_PATH", dir.path() + "/state");
  bm::test::ScopedEnv sink("PULSE_SINK", "bmbench_sink");
  bm::test::ScopedEnv source("PULSE_SOURCE", "bmbench_sink.monitor");
  bm::test::ScopedEnv serverEnv("PULSE_SERVER", std::nullopt);
  bm::test::ChildProcess server;
  if (!server.Start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                     "--use-pid-file=no", "--system=no", "-L", "module-null-sink sink_name=bmbench_sink rate=48000",
                     "-L", "module-native-protocol-unix auth-anonymous=1"},
                    {}, dir.path() + "/pulse.log") ||
      !bm::test::WaitFor([&] { return ::access((dir.path() + "/runtime/native").c_str(), F_OK) == 0; })) {
    std::fprintf(stderr, "pulseaudio did not start:\n%s\n", bm::test::ReadFile(dir.path() + "/pulse.log").c_str());
    return 1;
  }

  webrtc::AudioDeviceBuffer buffer;
  ToneTransport engine;
  buffer.RegisterAudioCallback(&engine);
  webrtc::AudioDeviceLinuxPulse device(0);
  device.AttachAudioBuffer(&buffer);
  const char* failed = device.Init() != 0             ? "Init"
                       : device.InitPlayout() != 0    ? "InitPlayout"
                       : device.InitRecording() != 0  ? "InitRecording"
                       : device.StartPlayout() != 0   ? "StartPlayout"
                       : device.StartRecording() != 0 ? "StartRecording"
                                                      : nullptr;
  if (failed) {
    std::fprintf(stderr, "the device's %s failed\n", failed);
    return 1;
  }
  // Half a second to settle, then a sample every 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t from = engine.frames();
  std::vector<double> buffered, total, client;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    ServerFigures f = ReadServerFigures();
    if (f.bufferUs >= 0 && f.configuredSinkUs >= 0) {
      buffered.push_back(f.bufferUs / 1000.0);
      total.push_back((f.bufferUs + f.configuredSinkUs) / 1000.0);
    }
    int64_t us = device.PlayoutLatencyUs();
    if (us >= 0) client.push_back(us / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  uint16_t startPlay = 0, startRec = 0;
  device.PlayoutDelay(startPlay);
  device.RecordingDelay(startRec);
  device.StopRecording();
  device.StopPlayout();
  device.Terminate();
  if (buffered.empty()) {
    std::fprintf(stderr, "the server reported no latency of the playout stream\n");
    return 1;
  }
  std::printf("PulseAudio playout stream over %.1f s (%zu samples), period 10 ms; goal: at most 20 ms in all\n",
              seconds, buffered.size());
  Print("buffer latency (server)", buffered);
  Print("buffer + sink's configured latency", total);
  if (!client.empty()) Print("latency seen by the client", client);
  std::printf("  logged at start: playout %u ms, recording %u ms\n", startPlay, startRec);
  std::printf("  breaks in the tone that came back: %d in %.1f s\n", engine.Breaks(from),
              (engine.frames() - from) / 48000.0);
  return 0;
}
