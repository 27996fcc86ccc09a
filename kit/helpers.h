#pragma once
// Random values from the operating system's generator (for RTP SSRCs,
// sequence numbers and timestamp offsets). Any thread.
#include <cstddef>
#include <cstdint>

namespace talk_base {

// False when the generator failed; out is then filled anyway from a weaker
// source, so callers always get varying values.
bool CreateRandomBytes(void* out, size_t length);
uint32_t CreateRandomId();
// A random value that is never 0 (an SSRC of 0 is legal but confusing).
uint32_t CreateRandomNonZeroId();

}  // namespace talk_base
