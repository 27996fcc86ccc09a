#pragma once
// A PulseAudio server of the test's own: a null sink named "bmtest_sink"
// (what is played to it comes back from "bmtest_sink.monitor"), any further
// modules the test names, and its socket in a folder of the test's own
// ("unix:" + runtimeDir + "/native"), so that servers of parallel tests never
// meet. ScopedPulseServer also points this process's PulseAudio clients at
// it for its life.
//
// Threads: the test's thread only.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace bm::test {

class PulseServer {
 public:
  // extraModules: "-L" arguments after the null sink and the native protocol.
  explicit PulseServer(std::string runtimeDir, std::vector<std::string> extraModules = {})
      : runtimeDir_(std::move(runtimeDir)), extraModules_(std::move(extraModules)) {}
  ~PulseServer() { Stop(); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Starts the server and waits until its socket is there.
  bool Start() {
    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--disallow-exit", "--use-pid-file=no", "--system=no", "-L",
                                     "module-null-sink sink_name=bmtest_sink rate=48000", "-L",
                                     "module-native-protocol-unix auth-anonymous=1"};
    for (const auto& module : extraModules_) argv.insert(argv.end(), {"-L", module});
    ::unlink((runtimeDir_ + "/native").c_str());
    if (!process_.Start(argv, {"PULSE_RUNTIME_PATH=" + runtimeDir_, "PULSE_STATE_PATH=" + stateDir_.path()},
                        logDir_.path() + "/pulse.log")) {
      return false;
    }
    return WaitFor([&] { return ::access((runtimeDir_ + "/native").c_str(), F_OK) == 0 || !process_.Running(); },
                   std::chrono::seconds(10)) &&
           process_.Running();
  }
  void Stop() {
    if (process_.pid() > 0 && process_.Running()) process_.Stop();
  }
  // Ends the server at once, as a crash would (SIGKILL): its clients are
  // told nothing. True once it has ended.
  bool Kill() {
    if (process_.pid() <= 0) return false;
    process_.Signal(SIGKILL);
    return process_.Wait(std::chrono::seconds(5)).has_value();
  }
  std::string server() const { return "unix:" + runtimeDir_ + "/native"; }
  std::string log() const { return ReadFile(logDir_.path() + "/pulse.log"); }

 private:
  std::string runtimeDir_;
  std::vector<std::string> extraModules_;
  TempDir stateDir_, logDir_;
  ChildProcess process_;
};

class ScopedPulseServer {
 public:
  // source: the default source of this process's clients (the sink's
  // monitor unless a module of extraModules makes another).
  explicit ScopedPulseServer(std::vector<std::string> extraModules = {}, const std::string& source = "bmtest_sink.monitor")
      : runtime_env_("PULSE_RUNTIME_PATH", dir_.path()),
        sink_env_("PULSE_SINK", "bmtest_sink"),
        source_env_("PULSE_SOURCE", source),
        server_env_("PULSE_SERVER", "unix:" + dir_.path() + "/native"),
        server_(dir_.path(), std::move(extraModules)) {
    ready_ = server_.Start();
  }
  bool ready() const { return ready_; }
  std::string log() const { return server_.log(); }

 private:
  TempDir dir_;
  ScopedEnv runtime_env_, sink_env_, source_env_, server_env_;
  PulseServer server_;
  bool ready_ = false;
};

}  // namespace bm::test
