#pragma once
// The device buffer: moves blocks between a platform device and the engine
// side (AudioTransport).
//
// Threads: the settings (rates, channels, ids, the transport) are written by
// the module's caller. SetRecordedBuffer and DeliverRecordedData run on the
// sound card's capture thread, RequestPlayoutData and GetPlayoutData on its
// render thread (one thread for both with a driver). Each direction has a
// lock of its own, held by its thread through the engine call: recLock_
// guards the recording settings, block and file, playLock_ the playout
// ones, and the transport pointer is written under both. So the capture and
// render threads never wait for each other (the engine side is built to be
// called from both at once); only a control-thread setter of the same
// direction can make one wait, for at most one callback. Nothing here
// allocates once constructed.
#include <cstdint>
#include <mutex>

#include "audio_device/audio_device_defines.h"
#include "audio_device/raw_pcm_file_writer.h"

namespace webrtc {

enum ChannelType { kChannelLeft = 0, kChannelRight = 1, kChannelBoth = 2 };

class AudioDeviceBuffer {
 public:
  // Capacity of the record and the playout block: 1920 frames of 16-bit
  // stereo, 40 ms at 48000 Hz.
  static constexpr uint32_t kMaxBufferSizeBytes = 7680;

  AudioDeviceBuffer();
  virtual ~AudioDeviceBuffer();
  AudioDeviceBuffer(const AudioDeviceBuffer&) = delete;
  AudioDeviceBuffer& operator=(const AudioDeviceBuffer&) = delete;

  void SetId(uint32_t id);
  int32_t RegisterAudioCallback(AudioTransport* audioCallback);

  int32_t InitPlayout();
  int32_t InitRecording();

  virtual int32_t SetRecordingSampleRate(uint32_t fsHz);
  virtual int32_t SetPlayoutSampleRate(uint32_t fsHz);
  virtual int32_t RecordingSampleRate() const;
  virtual int32_t PlayoutSampleRate() const;

  virtual int32_t SetRecordingChannels(uint8_t channels);
  virtual int32_t SetPlayoutChannels(uint8_t channels);
  virtual uint8_t RecordingChannels() const;
  virtual uint8_t PlayoutChannels() const;
  int32_t SetRecordingChannel(ChannelType channel);
  int32_t RecordingChannel(ChannelType& channel) const;

  virtual int32_t SetRecordedBuffer(const void* audioBuffer, uint32_t nSamples);
  int32_t SetCurrentMicLevel(uint32_t level);
  virtual void SetVQEData(int playDelayMS, int recDelayMS, int clockDrift);
  virtual int32_t DeliverRecordedData();
  uint32_t NewMicLevel() const;

  // Asks the engine for nSamples frames. Where the engine produces fewer,
  // the rest of the block is zeros (never samples of an earlier block).
  virtual int32_t RequestPlayoutData(uint32_t nSamples);
  // Copies the last requested block (all frames asked for) to audioBuffer;
  // returns the frames the engine produced.
  virtual int32_t GetPlayoutData(void* audioBuffer);

  // Sets the recorded-sample count and nothing else.
  void SetRecordedSamples(int count);

  void SetTypingStatus(bool typingStatus);

  // Raw 16-bit PCM copies of what is recorded (as delivered to the engine)
  // and of what is played (as the engine produced it). The file is written
  // by a thread of its own, never on the callback path. -1 when the file
  // cannot be opened.
  int32_t StartInputFileRecording(const char fileName[]);
  int32_t StopInputFileRecording();
  int32_t StartOutputFileRecording(const char fileName[]);
  int32_t StopOutputFileRecording();

 private:
  mutable std::mutex recLock_;
  mutable std::mutex playLock_;

  int32_t id_ = -1;                     // under both locks
  AudioTransport* transport_ = nullptr;  // under both locks

  // Recording side (recLock_); the delays and the drift are handed to the
  // engine with every recorded block.
  uint32_t recSampleRate_ = 0;
  uint8_t recChannels_ = 0;
  ChannelType recChannel_ = kChannelBoth;
  uint8_t recBytesPerSample_ = 0;  // bytes of one frame of all channels
  alignas(16) int8_t recBuffer_[kMaxBufferSizeBytes] = {};
  uint32_t recSamples_ = 0;
  uint32_t recSize_ = 0;
  uint32_t currentMicLevel_ = 0;
  uint32_t newMicLevel_ = 0;
  bool typingStatus_ = false;
  int playDelayMS_ = 0;
  int recDelayMS_ = 0;
  int clockDrift_ = 0;

  // Playout side (playLock_).
  uint32_t playSampleRate_ = 0;
  uint8_t playChannels_ = 0;
  uint8_t playBytesPerSample_ = 0;
  alignas(16) int8_t playBuffer_[kMaxBufferSizeBytes] = {};
  uint32_t playSamples_ = 0;
  uint32_t playSize_ = 0;

  // Pushed to under their direction's lock, so a stop that takes it knows
  // no push runs any more.
  RawPcmFileWriter recFile_;
  RawPcmFileWriter playFile_;
  bool recFileActive_ = false;   // under recLock_
  bool playFileActive_ = false;  // under playLock_
};

}  // namespace webrtc
