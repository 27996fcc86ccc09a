/*
 * Stores the engine's last error atomically; the two longer overloads also write a voice trace
 * tagged with the engine's instance id, and every overload returns 0.
 */
#include "audio_engine/voe_statistics.h"

namespace webrtc::voe {

int32_t Statistics::SetLastError(int32_t error) const {
  lastError_.store(error);
  return 0;
}

int32_t Statistics::SetLastError(int32_t error, TraceLevel level) const {
  lastError_.store(error);
  WEBRTC_TRACE(level, kTraceVoice, static_cast<int>(instanceId_), "error code is set to %d", error);
  return 0;
}

int32_t Statistics::SetLastError(int32_t error, TraceLevel level, const char* msg) const {
  lastError_.store(error);
  WEBRTC_TRACE(level, kTraceVoice, static_cast<int>(instanceId_), "%s (error=%d)", msg, error);
  return 0;
}

}  // namespace webrtc::voe
