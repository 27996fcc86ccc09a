#pragma once
// A clock for tests: while one exists, TimeMillis() stands still until
// AdvanceTime moves it, and delayed messages fall due only then.
#include <cstdint>

namespace talk_base {

class ScopedFakeClock {
 public:
  ScopedFakeClock();
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  void AdvanceTime(int64_t ms);
  int64_t Now() const;
};

}  // namespace talk_base
