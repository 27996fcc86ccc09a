#pragma once
// Helpers shared by the tests: temporary folders, environment, free ports and
// child processes (servers the tests start on loopback and stop by pid).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bm::test {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or with nullopt, unsets) a variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points XDG_DATA_HOME, XDG_CONFIG_HOME and HOME into a temporary folder.
class ScopedXdgHome {
 public:
  ScopedXdgHome();
  const std::string& root() const { return dir_.path(); }
  std::string data() const { return dir_.path() + "/data"; }
  std::string config() const { return dir_.path() + "/config"; }

 private:
  TempDir dir_;
  ScopedEnv data_, config_, home_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();
// Waits until something accepts on 127.0.0.1:port.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout);

// Runs fn on a thread of its own that has joined the named network namespace
// (/var/run/netns/NAME) and waits for it; sockets fn makes stay in that
// namespace, and so do threads it starts. False (fn not run) when the
// namespace cannot be joined.
bool InNetworkNamespace(const std::string& name, const std::function<void()>& fn);

// In a forked child before it runs a program: SIGTERM, SIGINT and SIGHUP at
// their default actions, as a terminal's shell starts a program, whatever
// the tests were started with (a shell's job in the background has SIGINT
// ignored). Only calls that are safe after fork.
void RestoreQuitSignalDefaults();

// A child process started with execvp (its quit signals restored to their
// defaults); killed (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // extraEnv: "NAME=value" entries added to the current environment.
  // Output goes to logPath when given (appended), else to /dev/null.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
             const std::string& logPath = "");
  pid_t pid() const { return pid_; }
  bool Running();
  // Sends a signal.
  void Signal(int sig);
  // Waits for the exit; the wait status, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, wait up to two seconds, then SIGKILL.
  void Stop();

 private:
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path);
// Names of the entries of a folder, sorted; empty when it cannot be read.
std::vector<std::string> FilesIn(const std::string& folder);
bool WriteFile(const std::string& path, const std::string& bytes);
// The descriptors a process has open (pid 0: this one), from /proc.
long OpenDescriptors(pid_t pid = 0);
// The soft and hard limits of open files ("Max open files") in a limits file
// of /proc (/proc/PID/limits, or a copy of one); empty when it has none.
std::pair<std::string, std::string> OpenFileLimits(const std::string& limitsFile);
// Polls pred every 5 ms until it is true or the timeout passes.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace bm::test

#include <thread>

template <class Pred>
bool bm::test::WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
