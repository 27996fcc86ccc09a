#include "platform/quit_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace quvo::platform {
namespace {

sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// In a forked child, before it runs another program: that program expects
// the signals delivered.
void UnblockQuitSignals() {
  const sigset_t set = QuitSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int TakeQuitSignalsAsDescriptor() {
  const sigset_t set = QuitSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    UnblockQuitSignals();
    return -1;
  }
  static const bool registered = pthread_atfork(nullptr, nullptr, UnblockQuitSignals) == 0;
  (void)registered;
  return fd;
}

bool ReadQuitSignals(int fd) {
  bool any = false;
  signalfd_siginfo info;
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
}

void ReleaseQuitSignals(int fd) {
  if (fd >= 0) close(fd);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  // A terminal that closes hangs up more than once (the shell passes its
  // SIGHUP on, the kernel sends its own when the shell has gone): that is
  // no request to hurry, and the close-down under way goes on to its end.
  signal(SIGHUP, SIG_IGN);
  UnblockQuitSignals();
}

}  // namespace quvo::platform
