/*
 * Computes the figures the benchmarks report: burst spacing and the latency floor for a sound card
 * period, order statistics of a sample, and CPU time, resident memory and load read from /proc.
 * ProcessCpuTicks and ResidentKiB return -1 when their file cannot be read, and ThreadTimes
 * returns an empty map when the task directory cannot be opened.
 */
#include "bench/support/bench_figures.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>

namespace bm::bench {

uint64_t BurstPeriod(long period) {
  // About half a second of frames, counted in periods. At 480 frames n is 50 and the result is
  // 24000.
  uint64_t n = 24000 / static_cast<uint64_t>(period);
  if (period != kEncodeFrames) {
    // positions is the number of distinct offsets a period start can take inside an encoder frame;
    // n is raised until it shares no factor with it. At 256 frames: positions = 480 / 32 = 15, n
    // starts at 93, gcd 3, so n becomes 94 and the result is 24064 frames.
    const uint64_t positions = kEncodeFrames / std::gcd<uint64_t>(kEncodeFrames, period);
    while (std::gcd(n, positions) != 1) ++n;
  }
  return n * static_cast<uint64_t>(period);
}

// At 480 frames: 2 x 10 + 2.5 + 10 = 32.5 ms; at 256 frames about 23.2 ms.
double MouthToEarFloorMs(long period) { return 2 * static_cast<double>(period) * 1000.0 / kRate + 2.5 + 10.0; }

// Takes the values by copy so sorting leaves the caller's vector alone; an empty input gives an
// all-zero Spread.
Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.count = values.size();
  s.min = values.front();
  s.max = values.back();
  // For an even count this is the upper of the two middle values.
  s.median = values[values.size() / 2];
  // Nearest rank, ceil(0.95 n) - 1: 20 values give index 18, a single value gives index 0.
  s.p95 = values[std::min(values.size() - 1, (values.size() * 95 + 99) / 100 - 1)];
  s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  return s;
}

long long ProcessCpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return -1;
  // The name (field 2) may hold spaces: count fields after its ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // close + 2 skips ") " so the stream starts at the state field.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  // Field 3 (state) is the first here; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    if (n == 15) stime = std::stoll(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

long ClockTicksPerSecond() { return ::sysconf(_SC_CLK_TCK); }

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A prefix test; stol skips the spaces after the key and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::map<int, ThreadTime> ThreadTimes(pid_t pid) {
  std::map<int, ThreadTime> times;
  // A pid of 0 or less reads this process's own threads.
  const std::string base = pid > 0 ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return times;
  while (dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    const std::string task = base + "/" + entry->d_name;
    ThreadTime t;
    // The first number in schedstat is the time on a CPU in ns; it stays 0 if the file cannot be
    // read.
    std::ifstream(task + "/schedstat") >> t.ns;
    std::getline(std::ifstream(task + "/comm"), t.name);
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      // 24 is the length of the key, so the number starts right after it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.sleeps = std::stoull(line.substr(24));
    }
    // Each task directory is named by its thread id.
    times[std::stoi(entry->d_name)] = t;
  }
  ::closedir(dir);
  return times;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  // When the file cannot be read all three stay 0.
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f %.2f %.2f", a, b, c);
  return text;
}

}  // namespace bm::bench
