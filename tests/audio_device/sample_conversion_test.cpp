/*
 * Tests the ASIO sample conversion helpers byte by byte: 16-bit to and from little-endian 24-bit
 * and 32-bit, float and double scaling with clamping, and the per-type dispatch that reports
 * whether a format is converted and writes silence when it is not.
 */
#include "audio_device/asio_sample_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace webrtc;

TEST(SampleConversion, Int16ToInt24WritesZeroThenLowThenHigh) {
  int16_t in[] = {0x1234, -2, 0};
  uint8_t out[9];
  ConvertInt16ToInt24(out, in, 3);
  // Each 24-bit sample is a zero low byte followed by the 16-bit value's low and high bytes, so -2
  // (0xfffe) becomes 00 fe ff.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 9), (std::vector<uint8_t>{0, 0x34, 0x12, 0, 0xfe, 0xff, 0, 0, 0}));
}

TEST(SampleConversion, Int24ToInt16KeepsTheTwoHighBytes) {
  // The first byte of each triple is dropped, so 80 00 80 gives 0x8000, which is -32768, and 01 ff
  // ff gives -1.
  uint8_t in[] = {0xff, 0x34, 0x12, 0x80, 0x00, 0x80, 0x01, 0xff, 0xff};
  int16_t out[3];
  ConvertInt24ToInt16(out, in, 3);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], -32768);
  EXPECT_EQ(out[2], -1);
}

TEST(SampleConversion, Int32IsShiftedBy16) {
  int16_t in[] = {0x1234, -1, -32768, 32767};
  int32_t wide[4];
  ConvertInt16ToInt32(wide, in, 4);
  EXPECT_EQ(wide[0], 0x12340000);
  EXPECT_EQ(wide[1], static_cast<int32_t>(0xffff0000u));
  int32_t src[] = {0x1234ffff, static_cast<int32_t>(0x80000000u), 0x7fffffff, -1};
  int16_t back[4];
  // The low 16 bits are discarded without rounding, so 0x1234ffff gives 0x1234 and not 0x1235.
  ConvertInt32ToInt16(back, src, 4);
  EXPECT_EQ(back[0], 0x1234);
  EXPECT_EQ(back[1], -32768);
  EXPECT_EQ(back[2], 32767);
  EXPECT_EQ(back[3], -1);
}

TEST(SampleConversion, FloatsAreScaledTruncatedAndClamped) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{0.0f, 0},       {0.5f, 16384},    {-0.5f, -16384}, {1.0f, 32767},
               {-1.0f, -32768}, {3.0f, 32767},    {-7.5f, -32768}, {1.0f / 32768 * 1.5f, 1},
               {std::numeric_limits<float>::quiet_NaN(), 0},       {std::numeric_limits<float>::infinity(), 32767}};
  // Both the float and the double converter must give the same result. The scale is 32768: 1.0
  // gives 32768, which clamps to 32767, and 1.5/32768 scales to 1.5, which truncates to 1. NaN
  // gives 0.
  for (const auto& c : cases) {
    int16_t out;
    ConvertFloat32ToInt16(&out, &c.in, 1);
    EXPECT_EQ(out, c.out) << c.in;
    double d = c.in;
    ConvertFloat64ToInt16(&out, &d, 1);
    EXPECT_EQ(out, c.out) << c.in;
  }
  int16_t in[] = {16384, -32768, 0};
  float f[3];
  // Scaling back divides by 32768, so 16384 gives 0.5 and -32768 gives exactly -1.0.
  ConvertInt16ToFloat32(f, in, 3);
  EXPECT_FLOAT_EQ(f[0], 0.5f);
  EXPECT_FLOAT_EQ(f[1], -1.0f);
  double d[3];
  ConvertInt16ToFloat64(d, in, 3);
  EXPECT_DOUBLE_EQ(d[0], 0.5);
  // A round trip through float keeps every 16-bit value.
  for (int v = -32768; v <= 32767; v += 97) {
    int16_t s = static_cast<int16_t>(v), back;
    float x;
    ConvertInt16ToFloat32(&x, &s, 1);
    ConvertFloat32ToInt16(&back, &x, 1);
    ASSERT_EQ(back, s);
  }
}

TEST(SampleConversion, TypesWidthsAndSilence) {
  struct Case {
    long type;
    size_t width;
    bool converted;
  } cases[] = {{ASIOSTInt16LSB, 2, true},   {ASIOSTInt24LSB, 3, true},   {ASIOSTInt32LSB, 4, true},
               {ASIOSTFloat32LSB, 4, true}, {ASIOSTFloat64LSB, 8, true}, {ASIOSTInt16MSB, 2, false},
               {ASIOSTInt24MSB, 3, false},  {ASIOSTFloat64MSB, 8, false}, {ASIOSTInt32MSB, 4, false},
               {ASIOSTFloat32MSB, 4, false}, {42, 4, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(SampleTypeWidth(c.type), c.width) << c.type;
    EXPECT_EQ(IsConvertedSampleType(c.type), c.converted) << c.type;
    int16_t samples[4] = {1000, -1000, 5, 7};
    // The buffer is 8 bytes by 5 samples, wider than any 4-sample block, and filled with 0x5a, so
    // a write past the samples would show.
    std::vector<uint8_t> card(8 * 5, 0x5a);
    EXPECT_EQ(Int16ToCard(c.type, card.data(), samples, 4), c.converted);
    if (!c.converted) {
      // For unconverted types the samples' bytes are zeroed, so the card gets silence even though
      // the call returns false.
      for (size_t i = 0; i < c.width * 4; ++i) EXPECT_EQ(card[i], 0) << c.type;
      EXPECT_EQ(card[c.width * 4], 0x5a);  // nothing beyond the samples
      int16_t untouched[4] = {9, 9, 9, 9};
      // For these types CardToInt16 returns false and leaves the destination as it was.
      EXPECT_FALSE(CardToInt16(c.type, untouched, card.data(), 4));
      EXPECT_EQ(untouched[0], 9);
    } else {
      int16_t back[4];
      EXPECT_TRUE(CardToInt16(c.type, back, card.data(), 4));
      EXPECT_EQ(back[0], 1000) << c.type;
      EXPECT_EQ(back[1], -1000) << c.type;
    }
  }
}
