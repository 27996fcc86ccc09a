/*
 * Forwards each printf-style trace call, with its variable arguments packed as a va_list, to the
 * program's logging.
 */
#include "kit/trace.h"

#include <cstdarg>

#include "common/logging.h"

namespace webrtc {

void Trace::Add(TraceLevel level, TraceModule module, int id, const char* msg, ...) {
  va_list args;
  va_start(args, msg);
  quvo::logging::TraceToLogV(level, module, id, msg, args);
  va_end(args);
}

}  // namespace webrtc
