/*
 * Stages one block per direction between a platform device and the registered AudioTransport. On
 * capture, SetRecordedBuffer copies the block, keeping one chosen stereo side if asked.
 * DeliverRecordedData then hands the block to the engine with the mic level, the summed delay and
 * the drift, and keeps the new mic level the engine returns. On playout, RequestPlayoutData has
 * the engine fill playBuffer_ and pads it with zeros, and GetPlayoutData copies the whole block
 * out. Both paths return -1 until the rate and channel count are set to non-zero values.
 */
#include "audio_device/audio_device_buffer.h"

#include <cstring>

#include "kit/trace.h"

namespace webrtc {

AudioDeviceBuffer::AudioDeviceBuffer() = default;
AudioDeviceBuffer::~AudioDeviceBuffer() = default;

void AudioDeviceBuffer::SetId(uint32_t id) {
  // std::scoped_lock takes both mutexes with deadlock avoidance, so it cannot deadlock against
  // threads holding just one.
  std::scoped_lock lock(recLock_, playLock_);
  id_ = static_cast<int32_t>(id);
}

int32_t AudioDeviceBuffer::RegisterAudioCallback(AudioTransport* audioCallback) {
  // Once both are held, no engine call of the old transport is running.
  std::scoped_lock lock(recLock_, playLock_);
  transport_ = audioCallback;
  return 0;
}

int32_t AudioDeviceBuffer::InitPlayout() { return 0; }
int32_t AudioDeviceBuffer::InitRecording() { return 0; }

int32_t AudioDeviceBuffer::SetRecordingSampleRate(uint32_t fsHz) {
  std::lock_guard<std::mutex> lock(recLock_);
  recSampleRate_ = fsHz;
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutSampleRate(uint32_t fsHz) {
  std::lock_guard<std::mutex> lock(playLock_);
  playSampleRate_ = fsHz;
  return 0;
}

int32_t AudioDeviceBuffer::RecordingSampleRate() const {
  std::lock_guard<std::mutex> lock(recLock_);
  return static_cast<int32_t>(recSampleRate_);
}

int32_t AudioDeviceBuffer::PlayoutSampleRate() const {
  std::lock_guard<std::mutex> lock(playLock_);
  return static_cast<int32_t>(playSampleRate_);
}

int32_t AudioDeviceBuffer::SetRecordingChannels(uint8_t channels) {
  std::lock_guard<std::mutex> lock(recLock_);
  recChannels_ = channels;
  // Bytes of one frame are 2 * channels, so stereo gives 4.
  recBytesPerSample_ = static_cast<uint8_t>(2 * channels);
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutChannels(uint8_t channels) {
  std::lock_guard<std::mutex> lock(playLock_);
  playChannels_ = channels;
  playBytesPerSample_ = static_cast<uint8_t>(2 * channels);
  return 0;
}

uint8_t AudioDeviceBuffer::RecordingChannels() const {
  std::lock_guard<std::mutex> lock(recLock_);
  return recChannels_;
}

uint8_t AudioDeviceBuffer::PlayoutChannels() const {
  std::lock_guard<std::mutex> lock(playLock_);
  return playChannels_;
}

int32_t AudioDeviceBuffer::SetRecordingChannel(ChannelType channel) {
  std::lock_guard<std::mutex> lock(recLock_);
  // A mono stream cannot pick a side; recChannel_ stays unchanged and -1 is returned.
  if (recChannels_ == 1) return -1;
  recChannel_ = channel;
  return 0;
}

int32_t AudioDeviceBuffer::RecordingChannel(ChannelType& channel) const {
  std::lock_guard<std::mutex> lock(recLock_);
  channel = recChannel_;
  return 0;
}

int32_t AudioDeviceBuffer::SetRecordedBuffer(const void* audioBuffer, uint32_t nSamples) {
  std::lock_guard<std::mutex> lock(recLock_);
  if (recBytesPerSample_ == 0) return -1;
  // The product is computed in 64 bits so it cannot wrap before the capacity check. For example,
  // 1920 stereo frames is 7680 bytes and passes, while 1921 frames fails.
  uint64_t size = static_cast<uint64_t>(nSamples) * recBytesPerSample_;
  if (size > kMaxBufferSizeBytes) return -1;
  recSamples_ = nSamples;
  recSize_ = static_cast<uint32_t>(size);
  if (recChannel_ == kChannelBoth || recChannels_ != 2) {
    std::memcpy(recBuffer_, audioBuffer, recSize_);
  } else {
    // One channel of a stereo frame, duplicated into both halves.
    const int16_t* in = static_cast<const int16_t*>(audioBuffer);
    int16_t* out = reinterpret_cast<int16_t*>(recBuffer_);
    // Frame i gets in[2i + pick] in both halves, so picking left copies in[0], in[2], and so on.
    int pick = recChannel_ == kChannelLeft ? 0 : 1;
    for (uint32_t i = 0; i < nSamples; ++i) out[2 * i] = out[2 * i + 1] = in[2 * i + pick];
  }
  // recSize_ / 2 is the count of int16 values; 480 stereo frames is 1920 bytes, or 960 values.
  if (recFileActive_) recFile_.Push(reinterpret_cast<const int16_t*>(recBuffer_), recSize_ / 2);
  return 0;
}

int32_t AudioDeviceBuffer::SetCurrentMicLevel(uint32_t level) {
  std::lock_guard<std::mutex> lock(recLock_);
  currentMicLevel_ = level;
  return 0;
}

void AudioDeviceBuffer::SetVQEData(int playDelayMS, int recDelayMS, int clockDrift) {
  std::lock_guard<std::mutex> lock(recLock_);
  playDelayMS_ = playDelayMS;
  recDelayMS_ = recDelayMS;
  clockDrift_ = clockDrift;
}

int32_t AudioDeviceBuffer::DeliverRecordedData() {
  std::lock_guard<std::mutex> lock(recLock_);
  // Without a transport, nothing is delivered but 0 is still returned.
  if (recSampleRate_ == 0 || recSamples_ == 0 || recBytesPerSample_ == 0 || recChannels_ == 0) return -1;
  if (!transport_) return 0;
  uint32_t newMicLevel = 0;
  int32_t res = transport_->RecordedDataIsAvailable(recBuffer_, recSamples_, recBytesPerSample_, recChannels_,
                                                    recSampleRate_, static_cast<uint32_t>(playDelayMS_ + recDelayMS_),
                                                    clockDrift_, currentMicLevel_, typingStatus_, newMicLevel);
  // When the engine returns -1, newMicLevel_ keeps its previous value.
  if (res != -1) newMicLevel_ = newMicLevel;
  return 0;
}

uint32_t AudioDeviceBuffer::NewMicLevel() const {
  std::lock_guard<std::mutex> lock(recLock_);
  return newMicLevel_;
}

int32_t AudioDeviceBuffer::RequestPlayoutData(uint32_t nSamples) {
  std::lock_guard<std::mutex> lock(playLock_);
  const uint8_t bytes = playBytesPerSample_;
  if (playSampleRate_ == 0 || playChannels_ == 0 || bytes == 0) return -1;
  if (static_cast<uint64_t>(nSamples) * bytes > kMaxBufferSizeBytes) return -1;
  playSize_ = nSamples * bytes;
  uint32_t produced = 0;
  // No transport: silence, and no trace (this runs on the callback path).
  if (transport_ &&
      transport_->NeedMorePlayData(nSamples, bytes, playChannels_, playSampleRate_, playBuffer_, produced) != 0) {
    produced = 0;
  }
  // The clamp keeps nSamples - produced from wrapping. For example, asked 480 stereo frames and
  // given 300, the last 180 * 4 = 720 bytes are zeroed.
  if (produced > nSamples) produced = nSamples;
  std::memset(playBuffer_ + produced * bytes, 0, (nSamples - produced) * bytes);
  // playSize_ keeps the full requested size and playSamples_ the produced count, so GetPlayoutData
  // copies the full block but reports only what the engine gave.
  playSamples_ = produced;
  if (playFileActive_) playFile_.Push(reinterpret_cast<const int16_t*>(playBuffer_), playSize_ / 2);
  return static_cast<int32_t>(produced);
}

int32_t AudioDeviceBuffer::GetPlayoutData(void* audioBuffer) {
  std::lock_guard<std::mutex> lock(playLock_);
  if (playSize_ > kMaxBufferSizeBytes) {
    WEBRTC_TRACE(kTraceError, kTraceUtility, id_,
                 "_playSize %i exceeds kMaxBufferSizeBytes in AudioDeviceBuffer::GetPlayoutData", static_cast<int>(playSize_));
    return -1;
  }
  // The caller's buffer must hold playSize_ bytes. Before any request, playSize_ is 0 and nothing
  // is copied.
  std::memcpy(audioBuffer, playBuffer_, playSize_);
  return static_cast<int32_t>(playSamples_);
}

void AudioDeviceBuffer::SetRecordedSamples(int count) {
  std::lock_guard<std::mutex> lock(recLock_);
  // Zero or negative counts become 0, which makes DeliverRecordedData return -1.
  recSamples_ = count > 0 ? static_cast<uint32_t>(count) : 0;
}

void AudioDeviceBuffer::SetTypingStatus(bool typingStatus) {
  std::lock_guard<std::mutex> lock(recLock_);
  typingStatus_ = typingStatus;
}

int32_t AudioDeviceBuffer::StartInputFileRecording(const char fileName[]) {
  // Any earlier file is closed first. A null name or a failed open returns -1 with recording left
  // off.
  StopInputFileRecording();
  if (!fileName || !recFile_.Start(fileName)) return -1;
  // The flag is set only after Start succeeds, so the capture path pushes only to an open file.
  std::lock_guard<std::mutex> lock(recLock_);
  recFileActive_ = true;
  return 0;
}

int32_t AudioDeviceBuffer::StopInputFileRecording() {
  {
    std::lock_guard<std::mutex> lock(recLock_);
    recFileActive_ = false;
  }
  // Stop runs after recLock_ is released, so the capture thread is not held while the file closes.
  recFile_.Stop();
  return 0;
}

int32_t AudioDeviceBuffer::StartOutputFileRecording(const char fileName[]) {
  StopOutputFileRecording();
  if (!fileName || !playFile_.Start(fileName)) return -1;
  std::lock_guard<std::mutex> lock(playLock_);
  playFileActive_ = true;
  return 0;
}

int32_t AudioDeviceBuffer::StopOutputFileRecording() {
  {
    std::lock_guard<std::mutex> lock(playLock_);
    playFileActive_ = false;
  }
  // Stop runs after playLock_ is released, so the render thread is not held while the file closes.
  playFile_.Stop();
  return 0;
}

}  // namespace webrtc
