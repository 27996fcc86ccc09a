// Mouth-to-ear latency of the whole voice path in one process: the tests'
// sound driver, one voice engine, two of our peer connections on loopback
// with DTLS-SRTP (the one-engine loopback of the tests). The driver's
// capture carries tone bursts at known frames; the time from a burst's
// onset in the capture to its onset in what the sound card plays is printed
// in ms beside the floor:
//   one period (the capture block) + 2.5 ms (Opus look-ahead)
//   + 10 ms (one packet in the jitter buffer) + one period (the playout block).
// A block the host writes in a callback plays during the next period, so
// one period is added to the frame where the driver recorded the onset.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_figures.h"
#include "tests/session/voice_loopback.h"

namespace {

using bm::test::VoiceLoopback;

using bm::bench::kRate;
constexpr uint64_t kBurstLength = 4800;   // 100 ms of tone, then silence
constexpr int kThreshold = 1500;          // the played burst is ~2 x 9800

struct Figures {
  std::vector<double> ms;
};

// Latency of every burst that starts after `from` and whose onset is heard.
Figures Measure(VoiceLoopback& loop, size_t from, size_t to) {
  Figures f;
  const long period = loop.options().period;
  const uint64_t kBurstPeriod = loop.options().burstPeriod;
  const std::vector<int16_t> played = loop.Played(0, to);
  for (uint64_t onset = (from / kBurstPeriod + 1) * kBurstPeriod; onset + kBurstPeriod <= to; onset += kBurstPeriod) {
    for (uint64_t i = onset; i < onset + kBurstPeriod; ++i) {
      if (std::abs(static_cast<int>(played[2 * i])) >= kThreshold) {
        f.ms.push_back((static_cast<double>(i - onset) + static_cast<double>(period)) * 1000.0 / kRate);
        break;
      }
    }
  }
  return f;
}

int Run(long period) {
  VoiceLoopback::Options options;
  options.period = period;
  options.toneHz = 1000;
  options.toneAmplitude = 0.3;
  options.burstPeriod = bm::bench::BurstPeriod(period);
  options.burstLength = kBurstLength;
  options.recordFrames = 48000 * 14;
  VoiceLoopback loop(options);
  std::string why;
  if (!loop.StartEngine(&why) || !loop.Connect(&why)) {
    std::fprintf(stderr, "voice_latency_bench: %s\n", why.c_str());
    return 1;
  }
  // One second for the connection to settle, then ten seconds of bursts.
  const size_t from = loop.PlayedFrames() + 48000;
  const size_t to = from + 48000 * 10;
  while (loop.PlayedFrames() < to) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Figures f = Measure(loop, from, to);
  if (f.ms.empty()) {
    std::fprintf(stderr, "voice_latency_bench: no burst was heard at %ld frames\n", period);
    return 1;
  }
  const bm::bench::Spread s = bm::bench::SpreadOf(f.ms);
  const double floorMs = bm::bench::MouthToEarFloorMs(period);
  std::printf("period %4ld frames: mouth-to-ear median %.1f ms, p95 %.1f, mean %.1f (min %.1f, max %.1f, %zu bursts); "
              "floor %.1f ms; median over the floor %+.1f ms\n",
              period, s.median, s.p95, s.mean, s.min, s.max, s.count, floorMs, s.median - floorMs);
  return 0;
}

}  // namespace

int main() {
  // Each run is a new engine and a new pair of connections: where the first
  // packet meets the playout is decided at the start of a stream, so the
  // figure may differ from run to run.
  int result = 0;
  for (long period : {480L, 256L}) {
    for (int run = 0; run < 3; ++run) result |= Run(period);
  }
  return result;
}
