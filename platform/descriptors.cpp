#include "platform/descriptors.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>

namespace quvo::platform {
namespace {

// The soft limit before the raise (RLIM_INFINITY while none was made): the
// one the process was started with. Written by the raise, read in a forked
// child.
std::atomic<rlim_t> g_softBeforeRaise{RLIM_INFINITY};

// In a forked child, before it runs another program (the browser that a
// link opens; GLib forks for it): that program gets the soft limit the
// process was started with, as it would have had from the process's parent.
// System calls only, as in the child of a threaded process.
void RestoreStartedLimit() {
  const rlim_t started = g_softBeforeRaise.load();
  rlimit limit{};
  if (started == RLIM_INFINITY || getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = started < limit.rlim_max ? started : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

long FreeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;  // not even one for the listing
  long open = 0;
  while (readdir(dir)) ++open;
  closedir(dir);
  open -= 3;  // ".", ".." and the listing's own descriptor
  return static_cast<long>(limit.rlim_cur) - open;
}

bool DescriptorsFree(long wanted) {
  const long free = FreeDescriptors();
  return free == -1 || free >= wanted;
}

long RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    g_softBeforeRaise.store(limit.rlim_cur);
    static const bool registered = pthread_atfork(nullptr, nullptr, RestoreStartedLimit) == 0;
    (void)registered;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

}  // namespace quvo::platform
