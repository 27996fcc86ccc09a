#pragma once
// Types shared by the audio device module, its devices and the engine side.
#include <cstdint>

#include "kit/driver_entry.h"

namespace webrtc {

// The engine side of the device: the device buffer hands every captured
// block to RecordedDataIsAvailable and asks NeedMorePlayData for every
// playout block. Both are called on the sound card's callback thread (the
// driver's thread or the PulseAudio capture/render thread); they must not
// block for long. Samples are interleaved 16-bit; nBytesPerSample is the
// bytes of one frame of all channels (4 for stereo).
class AudioTransport {
 public:
  virtual int32_t RecordedDataIsAvailable(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                                          uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                          int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                          uint32_t& newMicLevel) = 0;
  virtual int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                                   uint32_t samplesPerSec, void* audioSamples, uint32_t& nSamplesOut) = 0;

 protected:
  virtual ~AudioTransport() = default;
};

}  // namespace webrtc
