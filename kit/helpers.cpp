/*
 * Fills buffers from OpenSSL's RAND_bytes, with a Mersenne Twister fallback seeded from the steady
 * clock, and builds 32-bit ids from four such bytes.
 */
#include "kit/helpers.h"

#include <openssl/rand.h>

#include <chrono>
#include <random>

namespace talk_base {

bool CreateRandomBytes(void* out, size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  if (RAND_bytes(bytes, static_cast<int>(length)) == 1) return true;
  std::mt19937 fallback(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(fallback());
  return false;
}

uint32_t CreateRandomId() {
  uint32_t value = 0;
  // The result is ignored: both sources fill all four bytes.
  CreateRandomBytes(&value, sizeof value);
  return value;
}

uint32_t CreateRandomNonZeroId() {
  uint32_t value = 0;
  do {
    value = CreateRandomId();
  } while (value == 0);
  return value;
}

}  // namespace talk_base
