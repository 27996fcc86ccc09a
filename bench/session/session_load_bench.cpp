// Eight client processes in one session on loopback (a full mesh: each
// client has seven peers), each a copy of the program on the tests' sound
// driver capturing a tone of its own at 480-frame periods in real time, with
// the tests' signalling server and a page driver per client. Over a window
// (60 s unless given) it prints, per client: its share of one core
// (utime + stime from /proc/<pid>/stat over the window), its resident memory
// (VmRSS) at the window's start and end, and what its channels received of
// their peers' streams over the whole session as the client logs it when the
// session ends (packets received, lost on the way, and 10 ms steps its
// jitter buffers had to conceal: up to ten a channel come from the end,
// when a peer has stopped sending before its channel is gone). Also
// printed: the machine's load, since the cores are shared; per thread
// name, its share of a core and its wake-ups a second; and, over ten more
// seconds after the window, the system calls the clients' worker threads
// make per datagram they receive (counted by `perf stat` on the syscall
// tracepoints when perf is there; outside the window, since counting slows
// every system call a little); and how many of the receive path's drains
// (one a playout period per client, see kit/batched_receive.h) woke after
// the block they were for, as the clients log it at the end.
//
// With --vs PROGRAM, clients 2, 4, 6 and 8 run PROGRAM (another build of the
// client, for example main's) and 1, 3, 5 and 7 this build's: both sets are
// measured in the same session at the same moment, which a machine whose
// speed drifts between runs needs for a fair before and after. The figures
// of each set are then printed side by side.
//
// Run: build/bench/session/session_load_bench [seconds] [--vs PROGRAM]
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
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
using bm::test::ClientCopy;
using bm::test::PageDriver;

constexpr int kClients = 8;
const char kCard[] = "{6d1f3a52-0c4e-4b7a-9e21-5a8c0f3d7b10}";  // the copies' registered test driver
const char kChannelEnd[] = "Channel::~Channel() - Channel ";

struct Received {
  int channels = 0;
  uint64_t received = 0, expected = 0, lost = 0, concealed = 0;
};

// Sums the channels' end-of-session lines of a client's log.
Received ReceivedOf(const std::string& log) {
  static const std::regex line(
      R"(received (\d+) of (\d+) expected \((\d+) lost, \d+ malformed\); jitter buffer: \d+ decoded, (\d+) concealed)");
  Received r;
  std::istringstream in(log);
  std::string text;
  std::smatch m;
  while (std::getline(in, text)) {
    if (text.find(kChannelEnd) == std::string::npos || !std::regex_search(text, m, line)) continue;
    ++r.channels;
    r.received += std::stoull(m[1]);
    r.expected += std::stoull(m[2]);
    r.lost += std::stoull(m[3]);
    r.concealed += std::stoull(m[4]);
  }
  return r;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Idle jiffies of the whole machine (idle and waiting for I/O), from
// /proc/stat. The kernel measures idle time exactly, but samples busy time at
// its tick, which misses most of short bursts of work like the clients':
// the machine's busy share is its cores' time less the idle.
long long MachineIdleJiffies() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  long long v[5] = {};
  in >> cpu;
  for (auto& x : v) in >> x;
  return v[3] + v[4];
}

struct SyscallCount {
  bool measured = false;
  unsigned long long syscalls = 0, datagrams = 0;
};

// System calls of the given threads, and the recvmsg calls among them that
// returned a datagram, over `seconds`, by perf's syscall tracepoints.
SyscallCount CountSyscalls(const std::vector<int>& tids, int seconds) {
  SyscallCount count;
  if (tids.empty()) return count;
  std::string list;
  for (int tid : tids) list += (list.empty() ? "" : ",") + std::to_string(tid);
  const std::string command = "perf stat -x, -e raw_syscalls:sys_enter -e syscalls:sys_exit_recvmsg --filter 'ret > 0' "
                              "-e syscalls:sys_exit_recvmmsg --filter 'ret > 0' -t " +
                              list + " -- sleep " + std::to_string(seconds) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return count;
  char line[512];
  bool sawEnter = false;
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string text = line;
    const unsigned long long value = std::strtoull(line, nullptr, 10);
    if (text.find("raw_syscalls:sys_enter") != std::string::npos) {
      count.syscalls = value;
      sawEnter = text[0] >= '0' && text[0] <= '9';
    } else if (text.find("sys_exit_recvmsg") != std::string::npos) {
      count.datagrams += value;
    } else if (text.find("sys_exit_recvmmsg") != std::string::npos) {
      // recvmmsg returns the number of datagrams; one call may carry several.
      count.datagrams += value;
    }
  }
  count.measured = ::pclose(pipe) == 0 && sawEnter;
  return count;
}

std::vector<int> ThreadsNamed(pid_t pid, const std::string& name) {
  std::vector<int> tids;
  for (const auto& [tid, t] : bm::bench::ThreadTimes(pid)) {
    if (t.name == name) tids.push_back(tid);
  }
  return tids;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::string other;  // --vs: the program of the even clients
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--vs" && a + 1 < argc) {
      other = argv[++a];
    } else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
      seconds = std::max(5, std::atoi(arg.c_str()));
    } else {
      std::fprintf(stderr, "usage: session_load_bench [seconds] [--vs PROGRAM]\n");
      return 2;
    }
  }
  if (!other.empty() && !std::filesystem::is_regular_file(other)) {
    std::fprintf(stderr, "session_load_bench: %s is not a program\n", other.c_str());
    return 2;
  }
  const auto isOther = [&](int i) { return !other.empty() && i % 2 == 1; };
  bm::test::TempDir dir;
  bm::test::TestSignallingServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "session_load_bench: the signalling server did not start\n");
    return 1;
  }
  std::vector<std::unique_ptr<ClientCopy>> clients;
  std::vector<std::unique_ptr<PageDriver>> pages;
  for (int i = 0; i < kClients; ++i) {
    const std::string folder = dir.path() + "/c" + std::to_string(i + 1);
    std::filesystem::create_directories(folder);
    bm::test::TestDriverConfig card;
    card.inputToneHz = {400.0 + 150.0 * i};  // input 2 silent
    card.toneAmplitude = 0.25;
    auto options = bm::test::LoopbackSessionOptions();
    options.environment.push_back(std::string(bm::test::kTestDriverConfigEnv) + "=" +
                                  bm::test::WriteDriverConfigFile(folder, {{kCard, card}}));
    if (isOther(i)) options.program = other;
    clients.push_back(std::make_unique<ClientCopy>("load" + std::to_string(i + 1), options));
    pages.push_back(std::make_unique<PageDriver>());
    if (!clients[i]->Start()) {
      std::fprintf(stderr, "session_load_bench: client %d did not start\n%s", i + 1, clients[i]->Output().c_str());
      return 1;
    }
  }
  // One after the other, as musicians arrive: each newcomer connects to
  // everyone already there.
  const auto joinStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    const int id = i + 1;
    if (!pages[i]->Connect(clients[i]->bridgePort()) ||
        !pages[i]->Login({"127.0.0.1", server.port(), "load", id}) ||
        !bm::test::WaitFor([&] { return server.Members("load").count(id) == 1; })) {
      std::fprintf(stderr, "session_load_bench: client %d did not log in\n", id);
      return 1;
    }
  }
  for (int i = 0; i < kClients; ++i) {
    if (!pages[i]->WaitForText("CONNUP:", kClients - 1, 60s)) {
      std::fprintf(stderr, "session_load_bench: client %d has %zu of %d peers connected\n", i + 1,
                   pages[i]->Texts("CONNUP:").size(), kClients - 1);
      return 1;
    }
  }
  const double joinSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - joinStart).count();
  std::this_thread::sleep_for(3s);

  std::vector<long long> ticksBefore(kClients), ticksAfter(kClients);
  std::vector<long> rssBefore(kClients), rssAfter(kClients);
  std::vector<std::map<int, bm::bench::ThreadTime>> threadsBefore(kClients), threadsAfter(kClients);
  const std::string loadBefore = bm::bench::LoadAverage();
  const long long idleBefore = MachineIdleJiffies();
  for (int i = 0; i < kClients; ++i) {
    ticksBefore[i] = bm::bench::ProcessCpuTicks(clients[i]->pid());
    rssBefore[i] = bm::bench::ResidentKiB(clients[i]->pid());
    threadsBefore[i] = bm::bench::ThreadTimes(clients[i]->pid());
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (int i = 0; i < kClients; ++i) {
    ticksAfter[i] = bm::bench::ProcessCpuTicks(clients[i]->pid());
    rssAfter[i] = bm::bench::ResidentKiB(clients[i]->pid());
    threadsAfter[i] = bm::bench::ThreadTimes(clients[i]->pid());
  }
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long long idleAfter = MachineIdleJiffies();
  const std::string loadAfter = bm::bench::LoadAverage();

  constexpr int kSyscallSeconds = 10;
  std::vector<int> workers;
  for (int i = 0; i < kClients; ++i) {
    for (int tid : ThreadsNamed(clients[i]->pid(), "worker")) workers.push_back(tid);
  }
  const SyscallCount syscalls = CountSyscalls(workers, kSyscallSeconds);

  // The session ends: every page goes at once, every client leaves and its
  // channels log what they received.
  for (auto& page : pages) page->Close();
  for (int i = 0; i < kClients; ++i) {
    if (!bm::test::WaitFor([&] { return Count(clients[i]->Log(), kChannelEnd) >= kClients - 1; }, 30s))
      std::fprintf(stderr, "session_load_bench: client %d did not log all its channels' ends\n", i + 1);
  }

  std::printf("%d clients in one session on loopback (each with %d peers), 480-frame periods; joined in %.1f s; "
              "window %.1f s\n",
              kClients, kClients - 1, joinSeconds, window);
  std::printf("machine: %u cores, load average %s at the start, %s at the end; all cores %.0f %% busy in the "
              "window\n",
              std::thread::hardware_concurrency(), loadBefore.c_str(), loadAfter.c_str(),
              std::max(0.0, 100.0 * (1.0 - static_cast<double>(idleAfter - idleBefore) /
                                               (window * std::thread::hardware_concurrency() *
                                                static_cast<double>(bm::bench::ClockTicksPerSecond())))));
  std::printf("client  cpu %%core  rss start MiB  rss end MiB  | session: received  expected  lost  concealed "
              "(10 ms)  channels\n");
  const double hz = static_cast<double>(bm::bench::ClockTicksPerSecond());
  double cpuSum = 0, cpuMax = 0;
  uint64_t lostSum = 0, concealedSum = 0;
  bool ok = true;
  // With --vs, the figures of this build's clients [0] and the other's [1].
  struct SetFigures {
    int clients = 0;
    double cpu = 0;
    uint64_t concealed = 0, drains = 0, late = 0;
    std::map<std::string, double> ns, sleeps;
  } sets[2];
  for (int i = 0; i < kClients; ++i) {
    const double cpu = 100.0 * static_cast<double>(ticksAfter[i] - ticksBefore[i]) / hz / window;
    const Received r = ReceivedOf(clients[i]->Log());
    cpuSum += cpu;
    cpuMax = std::max(cpuMax, cpu);
    lostSum += r.lost;
    concealedSum += r.concealed;
    SetFigures& set = sets[isOther(i) ? 1 : 0];
    ++set.clients;
    set.cpu += cpu;
    set.concealed += r.concealed;
    ok = ok && ticksBefore[i] >= 0 && ticksAfter[i] >= 0 && r.channels == kClients - 1;
    std::printf("%6d  %9.2f  %13.1f  %11.1f  | %17llu  %8llu  %4llu  %17llu  %8d\n", i + 1, cpu, rssBefore[i] / 1024.0,
                rssAfter[i] / 1024.0, static_cast<unsigned long long>(r.received),
                static_cast<unsigned long long>(r.expected), static_cast<unsigned long long>(r.lost),
                static_cast<unsigned long long>(r.concealed), r.channels);
  }
  std::printf("mean %.2f %% of one core per client (max %.2f; goal under 8); %llu packets lost, %llu steps "
              "concealed in all (goal 0 lost)\n",
              cpuSum / kClients, cpuMax, static_cast<unsigned long long>(lostSum),
              static_cast<unsigned long long>(concealedSum));
  // Where a client's time goes: its threads by name, the mean over the clients.
  std::map<std::string, double> byName, sleepsByName;
  for (int i = 0; i < kClients; ++i) {
    for (const auto& [tid, t] : threadsAfter[i]) {
      auto it = threadsBefore[i].find(tid);
      const bool before = it != threadsBefore[i].end();
      const double ns = static_cast<double>(t.ns - (before ? it->second.ns : 0));
      const double sleeps = static_cast<double>(t.sleeps - (before ? it->second.sleeps : 0));
      byName[t.name] += ns;
      sleepsByName[t.name] += sleeps;
      sets[isOther(i) ? 1 : 0].ns[t.name] += ns;
      sets[isOther(i) ? 1 : 0].sleeps[t.name] += sleeps;
    }
  }
  std::printf("per client by thread, %% of one core (wake-ups a second):");
  for (const auto& [name, ns] : byName) {
    const double share = 100.0 * ns / 1e9 / window / kClients;
    if (share >= 0.1) std::printf("  %s %.2f (%.0f)", name.c_str(), share, sleepsByName[name] / window / kClients);
  }
  std::printf("\n");
  std::printf("worker wake-ups a second per client: %.0f\n", sleepsByName["worker"] / window / kClients);
  if (syscalls.measured && syscalls.datagrams > 0) {
    std::printf("worker system calls per received datagram: %.2f (%llu calls, %llu datagrams in %d s after the "
                "window, all clients)\n",
                static_cast<double>(syscalls.syscalls) / static_cast<double>(syscalls.datagrams), syscalls.syscalls,
                syscalls.datagrams, kSyscallSeconds);
  } else {
    std::printf("worker system calls per received datagram: not measured (perf stat with syscall tracepoints "
                "did not run)\n");
  }
  for (auto& client : clients) ok = client->TerminateCleanly() && ok;
  // The receive path's drains, as each client has logged them once its
  // last transport was gone (read after the clients ended): a drain after
  // its playout block means packets played a period later than they could
  // have.
  static const std::regex drains(R"(drains so far (\d+), after their block (\d+))");
  unsigned long long drainSum = 0, lateSum = 0;
  for (int i = 0; i < kClients; ++i) {
    const std::string log = clients[i]->Log();
    std::smatch m;
    std::string::const_iterator from = log.begin();
    unsigned long long drainsOfClient = 0, lateOfClient = 0;
    while (std::regex_search(from, log.end(), m, drains)) {
      drainsOfClient = std::stoull(m[1]);
      lateOfClient = std::stoull(m[2]);
      from = m[0].second;
    }
    drainSum += drainsOfClient;
    lateSum += lateOfClient;
    sets[isOther(i) ? 1 : 0].drains += drainsOfClient;
    sets[isOther(i) ? 1 : 0].late += lateOfClient;
  }
  std::printf("batched receive: %llu drains in all, %llu of them woke after the playout block they were for\n",
              drainSum, lateSum);
  if (!other.empty()) {
    std::printf("\nside by side, per client: this build (clients 1 3 5 7) | %s (clients 2 4 6 8)\n", other.c_str());
    const auto perClient = [&](const SetFigures& set, double value) { return value / std::max(1, set.clients); };
    std::printf("  %% of one core            %8.2f | %.2f\n", perClient(sets[0], sets[0].cpu),
                perClient(sets[1], sets[1].cpu));
    for (const auto& [name, unused] : byName) {
      const double a = 100.0 * perClient(sets[0], sets[0].ns[name]) / 1e9 / window;
      const double b = 100.0 * perClient(sets[1], sets[1].ns[name]) / 1e9 / window;
      if (a < 0.1 && b < 0.1) continue;
      std::printf("  %-14s %% (wakes/s) %5.2f (%3.0f) | %.2f (%.0f)\n", name.c_str(), a,
                  perClient(sets[0], sets[0].sleeps[name]) / window, b,
                  perClient(sets[1], sets[1].sleeps[name]) / window);
    }
    std::printf("  concealed steps          %8.0f | %.0f\n", perClient(sets[0], static_cast<double>(sets[0].concealed)),
                perClient(sets[1], static_cast<double>(sets[1].concealed)));
    std::printf("  drains after their block %8llu of %llu | %llu of %llu\n",
                static_cast<unsigned long long>(sets[0].late), static_cast<unsigned long long>(sets[0].drains),
                static_cast<unsigned long long>(sets[1].late), static_cast<unsigned long long>(sets[1].drains));
  }
  if (!ok) std::fprintf(stderr, "session_load_bench: a figure could not be read or a client did not end cleanly\n");
  return ok ? 0 : 1;
}
