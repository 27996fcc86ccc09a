#include "platform/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

namespace quvo::platform {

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
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

}  // namespace quvo::platform
