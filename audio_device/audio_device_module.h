#pragma once
// The audio device module: creates the platform device for an audio layer,
// forwards device operations to it once the module is initialised, and moves
// blocks between the device and the engine side through its device buffer.
//
// Threads: the operations run on the caller's thread (the engine's worker
// thread or the main thread); Process runs on the engine's process thread.
// The device documents which of its operations move to its own thread.
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_generic.h"
#include "kit/module.h"
#include "kit/ref_count.h"

namespace webrtc {

// The kit's events of the module (warnings and errors the device reports).
class AudioDeviceObserver {
 public:
  enum ErrorCode { kRecordingError = 0, kPlayoutError = 1 };
  enum WarningCode { kRecordingWarning = 0, kPlayoutWarning = 1 };
  virtual void OnErrorIsReported(ErrorCode error) = 0;
  virtual void OnWarningIsReported(WarningCode warning) = 0;

 protected:
  virtual ~AudioDeviceObserver() = default;
};

class AudioDeviceModule : public talk_base::RefCountInterface, public Module {
 public:
  virtual int32_t ActiveAudioLayer(AudioLayer* audioLayer) const = 0;
  virtual int32_t RegisterEventObserver(AudioDeviceObserver* eventCallback) = 0;
  virtual int32_t RegisterAudioCallback(AudioTransport* audioCallback) = 0;

  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;

  virtual int16_t PlayoutDevices() = 0;
  virtual int16_t RecordingDevices() = 0;
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  virtual int32_t SetPlayoutDevice(WindowsDeviceType device) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(WindowsDeviceType device) = 0;

  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;

  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;

  virtual int32_t StereoPlayoutIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool* enabled) const = 0;
  virtual int32_t StereoRecordingIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool* enabled) const = 0;

  // Raw 16-bit PCM copies of the played and the recorded audio.
  virtual int32_t StartRawOutputFileRecording(const char pcmFileNameUTF8[]) = 0;
  virtual int32_t StopRawOutputFileRecording() = 0;
  virtual int32_t StartRawInputFileRecording(const char pcmFileNameUTF8[]) = 0;
  virtual int32_t StopRawInputFileRecording() = 0;

  // Module (the voice engine's process thread): milliseconds until Process
  // wants to run again; Process reports the device's warnings and errors.
  int32_t TimeUntilNextProcess() override = 0;
  int32_t Process() override = 0;

  // The platform device; owned by the module, never null for a created one.
  virtual AudioDeviceGeneric* GetAudioDevice() = 0;

 protected:
  ~AudioDeviceModule() override = default;
};

class AudioDeviceModuleImpl : public AudioDeviceModule {
 public:
  // Null when no device could be created for the layer. The result is
  // reference counted (hold it in a scoped_refptr).
  static AudioDeviceModule* Create(int32_t id, AudioLayer audioLayer = kPlatformDefaultAudio);

  AudioDeviceModuleImpl(int32_t id, AudioLayer audioLayer);
  ~AudioDeviceModuleImpl() override;

  int32_t CreatePlatformSpecificObjects();
  int32_t AttachAudioBuffer();

  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
  int32_t RegisterEventObserver(AudioDeviceObserver* eventCallback) override;
  int32_t RegisterAudioCallback(AudioTransport* audioCallback) override;

  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;

  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;

  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;

  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;

  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;

  int32_t StartRawOutputFileRecording(const char pcmFileNameUTF8[]) override;
  int32_t StopRawOutputFileRecording() override;
  int32_t StartRawInputFileRecording(const char pcmFileNameUTF8[]) override;
  int32_t StopRawInputFileRecording() override;

  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  AudioDeviceGeneric* GetAudioDevice() override { return ptrAudioDevice_.get(); }
  AudioDeviceBuffer& audio_device_buffer() { return audioDeviceBuffer_; }

 private:
  mutable std::mutex critSectEventCb_;
  AudioDeviceObserver* ptrCbAudioDeviceObserver_ = nullptr;
  std::unique_ptr<AudioDeviceGeneric> ptrAudioDevice_;
  AudioDeviceBuffer audioDeviceBuffer_;
  const int32_t id_;
  AudioLayer platformAudioLayer_;
  int64_t lastProcessTime_ = 0;
  bool initialized_ = false;
};

}  // namespace webrtc
