#pragma once
// A JACK server of the test's own: the dummy backend (no sound card), no
// real-time scheduling, and a server name of its own, which clients reach
// through JACK_DEFAULT_SERVER. JACK servers share one registry in shared
// memory, and two starting at the same moment can corrupt each other's
// start: the tests of every process take turns, each holding the turn for
// its server's life (restarts included).
//
// Threads: the test's thread only.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "tests/support/test_support.h"

namespace bm::test {

class JackServer {
 public:
  JackServer(int rate = 48000, int period = 480) : rate_(rate), period_(period) {
    static std::atomic<int> counter{0};
    name_ = "bmtest" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    lock_ = ::open("/tmp/bm-jack-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock_ >= 0 && ::flock(lock_, LOCK_EX) != 0) {
      ::close(lock_);
      lock_ = -1;
    }
  }
  ~JackServer() {
    Stop();
    if (lock_ >= 0) ::close(lock_);
  }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  // Starts the server and waits until it serves clients.
  bool Start() {
    if (lock_ < 0) return false;
    if (!jackd_.Start({"jackd", "-n", name_, "--no-realtime", "-d", "dummy", "-r", std::to_string(rate_), "-p",
                       std::to_string(period_)},
                      {}, logDir_.path() + "/jackd.log")) {
      return false;
    }
    ChildProcess wait;
    if (!wait.Start({"jack_wait", "-s", name_, "-w", "-t", "5"})) return false;
    auto status = wait.Wait(std::chrono::seconds(10));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
  // SIGTERM (the server tells its clients that it ends), then SIGKILL.
  void Stop() {
    if (jackd_.pid() > 0) jackd_.Stop();
  }
  const std::string& name() const { return name_; }
  std::string log() const { return ReadFile(logDir_.path() + "/jackd.log"); }

 private:
  int rate_, period_;
  std::string name_;
  int lock_ = -1;
  TempDir logDir_;
  ChildProcess jackd_;
};

}  // namespace bm::test
