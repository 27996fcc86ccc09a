/*
 * Converts blocks of interleaved samples between 16-bit integers and the card layouts: packed
 * 24-bit, 32-bit integer, and 32-bit and 64-bit float. CardToInt16 and Int16ToCard pick the
 * per-format loop by ASIO type. IsConvertedSampleType lists the same five types those two switches
 * handle. SampleTypeWidth gives the bytes of one sample, so an unhandled type can still be cleared
 * to silence. Widening puts the 16-bit value in the top bits, and narrowing keeps only those bits.
 */
#include "audio_device/asio_sample_conversion.h"

#include <cmath>
#include <cstring>

namespace webrtc {
namespace {

// Scales by 32768, clamps, then truncates toward zero. For example, 0.5 gives 16384, 1.0 gives
// 32768 and clamps to 32767, -1.0 gives -32768, and -0.00002 gives -0.655, which becomes 0.
template <class F>
int16_t FloatToInt16(F v) {
  if (!(v == v)) return 0;  // NaN
  F scaled = v * F(32768);
  // The clamps are needed because converting a floating value outside the int16_t range is
  // undefined behaviour in C++.
  if (scaled >= F(32767)) return 32767;
  if (scaled <= F(-32768)) return -32768;
  return static_cast<int16_t>(scaled);  // truncates toward zero
}

}  // namespace

// Each sample becomes three bytes: a zero low byte, then the low and high bytes of the 16-bit
// value. For example, 0x1234 becomes 00 34 12.
void ConvertInt16ToInt24(void* dest, const int16_t* src, size_t count) {
  auto* out = static_cast<uint8_t*>(dest);
  for (size_t i = 0; i < count; ++i) {
    // The value is read as unsigned so the shift and mask see the two's-complement bits directly.
    auto v = static_cast<uint16_t>(src[i]);
    out[3 * i] = 0;
    out[3 * i + 1] = static_cast<uint8_t>(v & 0xff);
    out[3 * i + 2] = static_cast<uint8_t>(v >> 8);
  }
}

// Reads bytes 1 and 2 of each 3-byte sample and drops byte 0, with no rounding.
void ConvertInt24ToInt16(int16_t* dest, const void* src, size_t count) {
  const auto* in = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < count; ++i) {
    dest[i] = static_cast<int16_t>(static_cast<uint16_t>(in[3 * i + 1] | (in[3 * i + 2] << 8)));
  }
}

void ConvertInt16ToInt32(void* dest, const int16_t* src, size_t count) {
  auto* out = static_cast<uint8_t*>(dest);
  for (size_t i = 0; i < count; ++i) {
    // The value goes in the upper 16 bits, so -1 becomes 0xFFFF0000. memcpy places no alignment
    // demand on dest.
    auto v = static_cast<uint32_t>(static_cast<uint16_t>(src[i])) << 16;
    std::memcpy(out + 4 * i, &v, 4);
  }
}

void ConvertInt32ToInt16(int16_t* dest, const void* src, size_t count) {
  const auto* in = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < count; ++i) {
    uint32_t v;
    std::memcpy(&v, in + 4 * i, 4);
    // Keeps the top 16 bits; the lower 16 are discarded, not rounded.
    dest[i] = static_cast<int16_t>(static_cast<uint16_t>(v >> 16));
  }
}

void ConvertInt16ToFloat32(void* dest, const int16_t* src, size_t count) {
  auto* out = static_cast<uint8_t*>(dest);
  for (size_t i = 0; i < count; ++i) {
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    float f = static_cast<float>(src[i]) / 32768.0f;
    std::memcpy(out + 4 * i, &f, 4);
  }
}

void ConvertFloat32ToInt16(int16_t* dest, const void* src, size_t count) {
  const auto* in = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < count; ++i) {
    float f;
    std::memcpy(&f, in + 4 * i, 4);
    dest[i] = FloatToInt16(f);
  }
}

void ConvertInt16ToFloat64(void* dest, const int16_t* src, size_t count) {
  auto* out = static_cast<uint8_t*>(dest);
  for (size_t i = 0; i < count; ++i) {
    double f = static_cast<double>(src[i]) / 32768.0;
    std::memcpy(out + 8 * i, &f, 8);
  }
}

void ConvertFloat64ToInt16(int16_t* dest, const void* src, size_t count) {
  const auto* in = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < count; ++i) {
    double f;
    std::memcpy(&f, in + 8 * i, 8);
    dest[i] = FloatToInt16(f);
  }
}

// The default of 4 covers the 32-bit integer and float types and any type not listed.
size_t SampleTypeWidth(long type) {
  switch (type) {
    case ASIOSTInt16LSB:
    case ASIOSTInt16MSB:
      return 2;
    case ASIOSTInt24LSB:
    case ASIOSTInt24MSB:
      return 3;
    case ASIOSTFloat64LSB:
    case ASIOSTFloat64MSB:
      return 8;
    default:
      return 4;
  }
}

// This set must stay equal to the five cases of CardToInt16 and Int16ToCard.
bool IsConvertedSampleType(long type) {
  return type == ASIOSTInt16LSB || type == ASIOSTInt24LSB || type == ASIOSTInt32LSB || type == ASIOSTFloat32LSB ||
         type == ASIOSTFloat64LSB;
}

bool CardToInt16(long type, int16_t* dest, const void* src, size_t count) {
  switch (type) {
    case ASIOSTInt16LSB:
      // The layouts are identical, so a plain copy of count * 2 bytes is enough.
      std::memcpy(dest, src, count * 2);
      return true;
    case ASIOSTInt24LSB:
      ConvertInt24ToInt16(dest, src, count);
      return true;
    case ASIOSTInt32LSB:
      ConvertInt32ToInt16(dest, src, count);
      return true;
    case ASIOSTFloat32LSB:
      ConvertFloat32ToInt16(dest, src, count);
      return true;
    case ASIOSTFloat64LSB:
      ConvertFloat64ToInt16(dest, src, count);
      return true;
    default:
      return false;
  }
}

bool Int16ToCard(long type, void* dest, const int16_t* src, size_t count) {
  switch (type) {
    case ASIOSTInt16LSB:
      std::memcpy(dest, src, count * 2);
      return true;
    case ASIOSTInt24LSB:
      ConvertInt16ToInt24(dest, src, count);
      return true;
    case ASIOSTInt32LSB:
      ConvertInt16ToInt32(dest, src, count);
      return true;
    case ASIOSTFloat32LSB:
      ConvertInt16ToFloat32(dest, src, count);
      return true;
    case ASIOSTFloat64LSB:
      ConvertInt16ToFloat64(dest, src, count);
      return true;
    default:
      // The destination is cleared at the card's own width, so the card plays zeros instead of
      // stale data.
      std::memset(dest, 0, SampleTypeWidth(type) * count);
      return false;
  }
}

}  // namespace webrtc
