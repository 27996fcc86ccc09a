// An idle client: a copy of the program on the tests' sound driver, its page
// connected over the bridge, no session. Over a window (30 s unless given)
// it prints the process's share of one core (every thread, utime + stime
// from /proc/<pid>/stat, and the threads' run time from schedstat, which
// counts in nanoseconds), and per thread its share and its wake-ups a
// second. Also printed: the machine's load, since the cores are shared.
//
// Run: build/bench/session/idle_client_bench [seconds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench/support/bench_figures.h"
#include "tests/app/client_copy.h"
#include "tests/app/page_driver.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  bm::test::ClientCopy client("idle");
  bm::test::PageDriver page;
  if (!client.Start() || !page.Connect(client.bridgePort())) {
    std::fprintf(stderr, "idle_client_bench: the client did not start\n%s", client.Output().c_str());
    return 1;
  }
  // Let start-up settle (the music folder, the sound-clip engine).
  std::this_thread::sleep_for(3s);

  const std::string loadBefore = bm::bench::LoadAverage();
  const long long ticksBefore = bm::bench::ProcessCpuTicks(client.pid());
  const auto threadsBefore = bm::bench::ThreadTimes(client.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long ticksAfter = bm::bench::ProcessCpuTicks(client.pid());
  const auto threadsAfter = bm::bench::ThreadTimes(client.pid());
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string loadAfter = bm::bench::LoadAverage();

  const double hz = static_cast<double>(bm::bench::ClockTicksPerSecond());
  const double cpuTicks = 100.0 * static_cast<double>(ticksAfter - ticksBefore) / hz / window;
  double runNs = 0;
  std::printf("idle client (page connected, no session), window %.1f s; load average %s at the start, %s at the "
              "end on %u cores\n",
              window, loadBefore.c_str(), loadAfter.c_str(), std::thread::hardware_concurrency());
  std::printf("thread            %% of one core  wake-ups a second\n");
  for (const auto& [tid, t] : threadsAfter) {
    auto it = threadsBefore.find(tid);
    const bool before = it != threadsBefore.end();
    const double ns = static_cast<double>(t.ns - (before ? it->second.ns : 0));
    const double sleeps = static_cast<double>(t.sleeps - (before ? it->second.sleeps : 0));
    runNs += ns;
    std::printf("%-16s  %13.3f  %17.1f\n", t.name.c_str(), 100.0 * ns / 1e9 / window, sleeps / window);
  }
  std::printf("whole process: %.3f %% of one core by schedstat, %.2f %% by /proc/<pid>/stat ticks (goal under "
              "0.2)\n",
              100.0 * runNs / 1e9 / window, cpuTicks);
  page.Close();
  const bool clean = client.TerminateCleanly();
  if (!clean || ticksBefore < 0 || ticksAfter < 0) {
    std::fprintf(stderr, "idle_client_bench: a figure could not be read or the client did not end cleanly\n");
    return 1;
  }
  return 0;
}
