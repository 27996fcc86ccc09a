// Mouth-to-ear latency between two client processes on loopback: two copies
// of the program, each on the tests' sound driver, the tests' signalling
// server, and a page driver per client logging both into one session. A's
// card captures tone bursts at known frames; B's card captures silence and
// writes what it plays. Both drivers stamp every buffer switch on the steady
// clock (CLOCK_MONOTONIC, shared by the two processes) in a timing file, so
// a frame of A's capture and a frame of B's playout have times on one base.
//
// A burst's latency is the time from its first frame entering A's card to
// its first loud frame leaving B's card, on the cards' clocks: a frame of
// A's input was captured during the period before the buffer switch that
// hands it over (at the switch's scheduled time - one period + its place in
// the buffer), and a block the host writes at one of B's switches plays
// during the period after it (at the switch + one period + its place). It
// is printed beside the floor:
//   one period (the capture block) + 2.5 ms (Opus look-ahead)
//   + 10 ms (one packet in the jitter buffer) + one period (the playout block).
// The two cards run free, as two musicians' cards do: B's buffer switches
// come at some phase after A's, in [0, one period), and a packet that
// arrives waits that long for B's next switch. The phase is printed too,
// beside the median's wait: the median less the two periods and the
// look-ahead, the time the floor gives one packet in the jitter buffer. At
// 480 frames that wait is the phase, or the phase and one period when the
// packet came too late for the switch at that phase. (The in-process voice engine bench counts from the switch that
// hands the input over, one period later, with both ends on one card.)
// Also printed: how late the drivers' timer threads called the host (the
// figures use the cards' schedules, not these calls).
//
// Run: build/bench/session/session_latency_bench [seconds per run [runs per period]]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_figures.h"
#include "tests/app/client_copy.h"
#include "tests/app/page_driver.h"
#include "tests/app/tracks_test_support.h"
#include "tests/signalling/test_signalling_server.h"

namespace {

using namespace std::chrono_literals;
using bm::bench::kRate;
using bm::test::ClientCopy;
using bm::test::PageDriver;
using bm::test::TestDriverConfig;
using bm::test::TestDriverTiming;

const char kCard[] = "{6d1f3a52-0c4e-4b7a-9e21-5a8c0f3d7b10}";  // the copies' registered test driver
constexpr uint64_t kBurstLength = 4800;  // 100 ms of tone, then silence
constexpr double kToneHz = 1000, kToneAmplitude = 0.3;
constexpr int kThreshold = 1500;  // the burst plays at about 9800

struct Measurement {
  std::vector<double> ms;       // per heard burst
  double phaseMs = -1;          // B's switches after A's, in [0, one period)
  size_t onsets = 0;            // bursts captured in the window
  std::vector<double> lateA;    // ms each of A's switches came after its schedule
  std::vector<double> lateB;
};

// Frame time in ns: the switch that carried it (on the card's clock) plus
// its place in the buffer.
double FrameNs(const TestDriverTiming& t, uint64_t offset) {
  return static_cast<double>(t.dueNs) + static_cast<double>(offset) * 1e9 / kRate;
}

Measurement Measure(const std::vector<TestDriverTiming>& a, const std::vector<TestDriverTiming>& b,
                    const std::vector<int16_t>& played, long period, uint64_t burstPeriod, int64_t fromNs,
                    int64_t toNs) {
  Measurement m;
  // B's playout file holds its blocks in the order of its timing records.
  std::vector<size_t> blockStart(b.size());
  size_t frames = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    blockStart[i] = frames;
    frames += b[i].frames;
  }
  const size_t playedFrames = played.size() / 2;
  size_t next = 0;  // first block of B that may hold the next onset
  for (const auto& t : a) {
    if (t.dueNs >= fromNs && t.dueNs < toNs) m.lateA.push_back((t.switchNs - t.dueNs) / 1e6);
    const uint64_t first = (t.inputFrame + burstPeriod - 1) / burstPeriod * burstPeriod;
    if (first >= t.inputFrame + t.frames) continue;
    const double onsetNs = FrameNs(t, first - t.inputFrame);
    if (onsetNs < static_cast<double>(fromNs) || onsetNs >= static_cast<double>(toNs)) continue;
    ++m.onsets;
    const double giveUpNs = onsetNs + 0.8 * static_cast<double>(burstPeriod) * 1e9 / kRate;
    while (next < b.size() && FrameNs(b[next], b[next].frames) <= onsetNs) ++next;
    bool heard = false;
    for (size_t i = next; i < b.size() && !heard; ++i) {
      for (uint64_t f = 0; f < b[i].frames && blockStart[i] + f < playedFrames; ++f) {
        const double ns = FrameNs(b[i], f);
        if (ns < onsetNs) continue;
        if (ns > giveUpNs) {
          i = b.size();
          break;
        }
        if (std::abs(static_cast<int>(played[2 * (blockStart[i] + f)])) >= kThreshold) {
          m.ms.push_back((ns - onsetNs) / 1e6 + 2 * static_cast<double>(period) * 1000.0 / kRate);
          heard = true;
          break;
        }
      }
    }
  }
  for (const auto& t : b) {
    if (t.dueNs >= fromNs && t.dueNs < toNs) m.lateB.push_back((t.switchNs - t.dueNs) / 1e6);
  }
  // The phase at the window's start (a card that was opened again has a new one).
  auto firstIn = [&](const std::vector<TestDriverTiming>& records) {
    for (const auto& t : records)
      if (t.dueNs >= fromNs) return t.dueNs;
    return int64_t{-1};
  };
  const int64_t periodNs = static_cast<int64_t>(std::llround(static_cast<double>(period) * 1e9 / kRate));
  const int64_t fromA = firstIn(a), fromB = firstIn(b);
  if (fromA >= 0 && fromB >= 0) m.phaseMs = static_cast<double>(((fromB - fromA) % periodNs + periodNs) % periodNs) / 1e6;
  return m;
}

bm::test::ClientCopyOptions Options(const std::string& driverConfig) {
  auto options = bm::test::LoopbackSessionOptions();
  options.environment.push_back(std::string(bm::test::kTestDriverConfigEnv) + "=" + driverConfig);
  return options;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int Run(long period, int seconds) {
  bm::test::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() + "/a");
  fs::create_directories(dir.path() + "/b");
  const uint64_t burstPeriod = bm::bench::BurstPeriod(period);
  TestDriverConfig cardA, cardB;
  cardA.preferredSize = cardB.preferredSize = period;
  cardA.inputToneHz = {kToneHz};  // input 2 silent
  cardA.toneAmplitude = kToneAmplitude;
  cardA.burstPeriod = burstPeriod;
  cardA.burstLength = kBurstLength;
  cardA.timingFile = dir.path() + "/a.timing";
  cardB.toneAmplitude = 0;
  cardB.playoutFile = dir.path() + "/b.raw";
  cardB.timingFile = dir.path() + "/b.timing";
  ClientCopy a("lat-a", Options(bm::test::WriteDriverConfigFile(dir.path() + "/a", {{kCard, cardA}})));
  ClientCopy b("lat-b", Options(bm::test::WriteDriverConfigFile(dir.path() + "/b", {{kCard, cardB}})));
  bm::test::TestSignallingServer server;
  if (!server.Start() || !a.Start() || !b.Start()) {
    std::fprintf(stderr, "session_latency_bench: the clients or the server did not start\n%s%s", a.Output().c_str(),
                 b.Output().c_str());
    return 1;
  }
  PageDriver pageA, pageB;
  if (!pageA.Connect(a.bridgePort()) || !pageB.Connect(b.bridgePort()) ||
      !pageA.Login({"127.0.0.1", server.port(), "latency", 1}) ||
      !bm::test::WaitFor([&] { return server.Members("latency").count(1) == 1; }) ||
      !pageB.Login({"127.0.0.1", server.port(), "latency", 2}) || !pageA.WaitForText("CONNUP:") ||
      !pageB.WaitForText("CONNUP:") || !b.WaitForLog("DTLS done as")) {
    std::fprintf(stderr, "session_latency_bench: the two clients did not connect\n");
    return 1;
  }
  // A second for the stream to settle, then the window.
  std::this_thread::sleep_for(1s);
  const int64_t fromNs = NowNs();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t toNs = NowNs();
  std::this_thread::sleep_for(300ms);  // the last bursts reach B's playout

  const Measurement m = Measure(bm::test::ReadTimingFile(cardA.timingFile), bm::test::ReadTimingFile(cardB.timingFile),
                                bm::test::ReadPlayoutFile(cardB.playoutFile), period, burstPeriod, fromNs, toNs);
  pageA.Close();
  pageB.Close();
  const bool clean = a.TerminateCleanly() && b.TerminateCleanly();
  if (m.ms.empty()) {
    std::fprintf(stderr, "session_latency_bench: no burst was heard at %ld frames (%zu sent)\n", period, m.onsets);
    return 1;
  }
  const auto s = bm::bench::SpreadOf(m.ms);
  const double floorMs = bm::bench::MouthToEarFloorMs(period);
  const auto lateA = bm::bench::SpreadOf(m.lateA), lateB = bm::bench::SpreadOf(m.lateB);
  std::printf("period %4ld frames: mouth-to-ear min %.1f ms, median %.1f, p95 %.1f, max %.1f (%zu of %zu bursts "
              "heard); floor %.1f ms; median over the floor %+.1f ms; wait %.1f ms (floor 10) at B's phase %.1f ms\n",
              period, s.min, s.median, s.p95, s.max, s.count, m.onsets, floorMs, s.median - floorMs,
              s.median - (floorMs - 10.0), m.phaseMs);
  std::printf("  drivers' timer threads late on their schedule: A median %.2f ms, p95 %.2f; B median %.2f ms, "
              "p95 %.2f\n",
              lateA.median, lateA.p95, lateB.median, lateB.p95);
  if (!clean) std::fprintf(stderr, "session_latency_bench: a client did not end cleanly\n");
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Each run is two new clients: new phases between the cards, and where the
  // first packet meets B's playout is decided anew.
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  double load[3] = {};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("two clients on loopback, %d runs of %d s of bursts per period; load average %.2f %.2f %.2f on %u "
              "cores\n",
              runs, seconds, load[0], load[1], load[2], std::thread::hardware_concurrency());
  int result = 0;
  for (long period : {480L, 256L}) {
    for (int run = 0; run < runs; ++run) result |= Run(period, seconds);
  }
  return result;
}
