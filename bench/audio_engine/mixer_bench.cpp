// Cost of the two sound-card callbacks of the mixing graph with 8 peer
// inputs and 4 file inputs playing: the capture callback (down-mix, local
// input, send mixdown with the file inputs, sender) and the render callback
// (main mixdown with the monitors and the peers). Each iteration is one 10 ms
// block (480 frames); the counters give the median and the worst block in
// microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "audio_engine/mixer.h"
#include "audio_engine/take_converter.h"

namespace {

using quvo::mixer::ChannelAudioSource;
using quvo::mixer::Mixer;
using quvo::mixer::MixerOutput;

constexpr int kBlockFrames = 480;
constexpr int kPeers = 8;
constexpr int kFiles = 4;

// Stands in for a decoding channel: copies a precomputed tone.
class TonePeer : public ChannelAudioSource {
 public:
  TonePeer(int id, double hz) : id_(id), tone_(48000 * 2) {
    for (int i = 0; i < 48000; ++i) {
      tone_[2 * i] = tone_[2 * i + 1] = static_cast<int16_t>(4000 * std::sin(2 * M_PI * hz * i / 48000));
    }
  }
  int ChannelId() const override { return id_; }
  bool PullDecodedAudio(int16_t* out, int frames) override {
    const int n = frames * 2;
    if (position_ + n > static_cast<int>(tone_.size())) position_ = 0;
    std::copy(tone_.begin() + position_, tone_.begin() + position_ + n, out);
    position_ += n;
    return true;
  }

 private:
  int id_;
  std::vector<int16_t> tone_;
  int position_ = 0;
};

class NullSender : public MixerOutput {
 public:
  void Push(const int16_t* samples, int frames) override { benchmark::DoNotOptimize(samples[frames - 1]); }
};

// A private data home with 4 backing tracks of 20 s, and the mixer graph.
struct Graph {
  Graph() {
    char pattern[] = "/tmp/bm-mixer-bench-XXXXXX";
    root = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    mixer = std::make_unique<Mixer>([] { return std::make_unique<NullSender>(); });
    for (int f = 0; f < kFiles; ++f) {
      const std::string raw = root + "/track" + std::to_string(f) + ".pcm";
      const std::string opus = root + "/track" + std::to_string(f) + ".opus";
      std::vector<int16_t> pcm(48000 * 20 * 2);
      for (size_t i = 0; i < pcm.size() / 2; ++i) {
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(3000 * std::sin(2 * M_PI * (200 + 100 * f) * i / 48000.0));
      }
      FILE* out = std::fopen(raw.c_str(), "wb");
      std::fwrite(pcm.data(), 2, pcm.size(), out);
      std::fclose(out);
      quvo::mixer::ConvertTakeToOpus(raw.c_str(), opus.c_str());
      mixer->AddFileInput(opus, 0.8f);
    }
    for (int p = 0; p < kPeers; ++p) {
      peers.push_back(std::make_unique<TonePeer>(p + 1, 300 + 50 * p));
      mixer->AddChannelInput(peers.back().get(), 0.5f);
    }
    mixer->PlayAllFileInputs();
  }
  ~Graph() {
    mixer.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
  std::vector<std::unique_ptr<TonePeer>> peers;
  std::unique_ptr<Mixer> mixer;
};

void ReportBlocks(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["worst_us"] = micros.back();
}

void BM_CaptureCallback(benchmark::State& state) {
  Graph graph;
  std::vector<int16_t> input(kBlockFrames * 2);
  for (int i = 0; i < kBlockFrames; ++i) {
    input[2 * i] = static_cast<int16_t>(5000 * std::sin(2 * M_PI * 440 * i / 48000.0));
    input[2 * i + 1] = input[2 * i];
  }
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    graph.mixer->OnRecordedData(input.data(), kBlockFrames);
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    // Real time: the file readers refill between blocks as they would.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    state.ResumeTiming();
  }
  ReportBlocks(state, micros);
}
BENCHMARK(BM_CaptureCallback)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_RenderCallback(benchmark::State& state) {
  Graph graph;
  std::vector<int16_t> output(kBlockFrames * 2);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    graph.mixer->PullPlayout(output.data(), kBlockFrames);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(output[0]);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  ReportBlocks(state, micros);
}
BENCHMARK(BM_RenderCallback)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
