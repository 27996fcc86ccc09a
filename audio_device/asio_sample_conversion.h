#pragma once
// Sample converters between the engine's 16-bit samples and the sound-card
// formats. Destination, source, count of samples. They truncate and never
// dither. Pure functions; any thread; no allocation.
#include <cstddef>
#include <cstdint>

#include "audio_device/asio_driver_interface.h"

namespace webrtc {

void ConvertInt16ToInt24(void* dest, const int16_t* src, size_t count);
void ConvertInt24ToInt16(int16_t* dest, const void* src, size_t count);
void ConvertInt16ToInt32(void* dest, const int16_t* src, size_t count);
void ConvertInt32ToInt16(int16_t* dest, const void* src, size_t count);
// Float in [-1, 1): 16-bit value / 32768. Out-of-range and NaN input is
// clamped to the 16-bit range (NaN gives 0).
void ConvertInt16ToFloat32(void* dest, const int16_t* src, size_t count);
void ConvertFloat32ToInt16(int16_t* dest, const void* src, size_t count);
void ConvertInt16ToFloat64(void* dest, const int16_t* src, size_t count);
void ConvertFloat64ToInt16(int16_t* dest, const void* src, size_t count);

// Bytes of one sample of a sound-card type (the width cleared for silence).
size_t SampleTypeWidth(long type);
// Whether the device converts this type (both ways).
bool IsConvertedSampleType(long type);

// Card samples of `type` to 16-bit; false (dest untouched) for a type that
// is not converted.
bool CardToInt16(long type, int16_t* dest, const void* src, size_t count);
// 16-bit to card samples of `type`; a type that is not converted gets
// silence (count samples of its width cleared) and false.
bool Int16ToCard(long type, void* dest, const int16_t* src, size_t count);

}  // namespace webrtc
