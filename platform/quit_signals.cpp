#include "platform/quit_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace quvo::platform {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool StartedIgnored(int signal) {
  struct sigaction action {};
  return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// The quit signals the process takes: all three, less those it was started
// with ignored, as their actions were at the first call (before any thread
// starts, and before the close-down sets them).
const sigset_t& TakenSignals() {
  static const sigset_t taken = [] {
    sigset_t set;
    sigemptyset(&set);
    // A user who set one aside keeps it so (nohup ignores SIGHUP, a script's
    // job in the background SIGINT): a signal that is blocked is queued even
    // when its action is to ignore it, and the descriptor would read it.
    for (int signal : kQuitSignals) {
      if (!StartedIgnored(signal)) sigaddset(&set, signal);
    }
    return set;
  }();
  return taken;
}

// In a forked child, before it runs another program: that program expects
// the signals delivered.
void UnblockQuitSignals() { pthread_sigmask(SIG_UNBLOCK, &TakenSignals(), nullptr); }

}  // namespace

std::vector<int> QuitSignals() {
  std::vector<int> signals;
  for (int signal : kQuitSignals) {
    if (sigismember(&TakenSignals(), signal) == 1) signals.push_back(signal);
  }
  return signals;
}

int TakeQuitSignalsAsDescriptor() {
  const sigset_t& set = TakenSignals();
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
  for (int signal : QuitSignals()) {
    // A terminal that closes hangs up more than once (the shell passes its
    // SIGHUP on, the kernel sends its own when the shell has gone): that is
    // no request to hurry, and the close-down under way goes on to its end.
    ::signal(signal, signal == SIGHUP ? SIG_IGN : SIG_DFL);
  }
  UnblockQuitSignals();
}

}  // namespace quvo::platform
