#pragma once
// What the benchmarks measure with: the tone bursts of a mouth-to-ear
// latency measurement and its floor, the spread of a set of figures, and the
// CPU time and memory of a process or of each of its threads from /proc.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bm::bench {

constexpr double kRate = 48000;
constexpr int kEncodeFrames = 480;  // the network sender's 10 ms Opus frame

// Frames between two burst onsets for a sound card of `period` frames:
// about half a second, a whole number of periods (every onset starts a
// period: the floor's worst case for the capture block). At 480 frames the
// periods are the encoder's frames; at other sizes successive onsets fall at
// every position a period start can take inside the encoder's frame, so the
// figures cover all of them.
uint64_t BurstPeriod(long period);

// The least mouth-to-ear latency in ms at `period` frames: one period (the
// capture block) + 2.5 ms (Opus look-ahead) + 10 ms (one packet in the
// jitter buffer) + one period (the playout block).
double MouthToEarFloorMs(long period);

struct Spread {
  size_t count = 0;
  double min = 0, median = 0, p95 = 0, max = 0, mean = 0;
};
Spread SpreadOf(std::vector<double> values);

// The 1, 5 and 15 minute load averages, as "%.2f %.2f %.2f".
std::string LoadAverage();

// CPU time (user + system) of a process in clock ticks, from
// /proc/<pid>/stat; -1 when it cannot be read.
long long ProcessCpuTicks(pid_t pid);
long ClockTicksPerSecond();
// VmRSS of a process in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t pid);

struct ThreadTime {
  std::string name;
  uint64_t ns = 0;      // on a CPU, from schedstat
  uint64_t sleeps = 0;  // voluntary context switches (each a wake-up after a sleep), from status
};
// Every thread of a process (0: this one), by thread id.
std::map<int, ThreadTime> ThreadTimes(pid_t pid = 0);

}  // namespace bm::bench
