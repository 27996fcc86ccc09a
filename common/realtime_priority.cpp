/*
 * Asks for SCHED_FIFO on the calling thread; a refusal leaves its scheduling as it was and goes to
 * the log file only.
 */
#include "common/realtime_priority.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <mutex>
#include <set>

#include "common/logging.h"
#include "common/message_codes.h"

namespace quvo::utilities {

bool TryRealtimePriority(const std::string& role, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // The error number comes back as the result, not in errno, and is what strerror describes below.
  const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (error == 0) return true;

  static std::mutex lock;
  static std::set<std::string> logged;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Only the first refusal for each role gets past this; the lock is released before logging.
    if (!logged.insert(role).second) return false;
  }
  logging::Log(logging::Warning,
               "TryRealtimePriority() - The " + role + " thread runs at normal priority: SCHED_FIFO " +
                   std::to_string(priority) + " was refused (" + std::strerror(error) + ")",
               FILLOG);
  return false;
}

}  // namespace quvo::utilities
