#pragma once
// Real-time scheduling for the threads that carry audio (the sound system's
// render and capture threads, the sender's encoder thread): tried, never
// required.
#include <string>

namespace quvo::utilities {

// The SCHED_FIFO priority the audio threads ask for.
inline constexpr int kAudioThreadPriority = 10;

// Moves the calling thread to SCHED_FIFO at `priority`. When the system
// refuses (no right to it, a priority out of range), the thread keeps its
// scheduling and the refusal is logged, the first time only for each role.
// Returns whether the thread now runs real-time. Call it when the thread
// starts, not from an audio callback (it may lock and log).
bool TryRealtimePriority(const std::string& role, int priority = kAudioThreadPriority);

}  // namespace quvo::utilities
