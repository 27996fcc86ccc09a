#pragma once
// A peer can make the receive path write a record for every packet it
// sends (garbage, a payload type nobody negotiated, payloads that do not
// decode). The log folder is capped, so such records are limited: the first
// few occurrences are logged, then one in every many, each with the count so
// far, so that the log still says how often it happened.
#include <cstdint>

namespace quvo::audio {

inline constexpr uint64_t kLoggedOccurrences = 10;
inline constexpr uint64_t kOccurrenceLogInterval = 1000;

// count: the occurrences so far, this one included (from 1).
constexpr bool IsLoggedOccurrence(uint64_t count) {
  return count <= kLoggedOccurrences || count % kOccurrenceLogInterval == 0;
}

}  // namespace quvo::audio
