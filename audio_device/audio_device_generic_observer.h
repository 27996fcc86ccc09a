#pragma once
// Events of a platform audio device. Called on the thread of the device
// operation that triggers them, with no lock of the device or module held
// (except where a device documents otherwise).
namespace webrtc {

class AudioDeviceGenericObserver {
 public:
  // Playout and recording are both initialised.
  virtual void OnAudioDeviceInitialized() = 0;
  // The driver at driverIndex of the driver list failed to initialise (the
  // device tries another), or -1 when no usable driver is left; -1 also when
  // a device that ran stopped working (its sound server went away).
  virtual void OnAudioDeviceInitializeFailed(int driverIndex) = 0;
  // After a channel choice both chosen inputs, or both chosen outputs, have
  // names that say they are not connected.
  virtual void OnSelectedChannelsNotConnected() = 0;
  // A channel listing found count (> 0) channels whose names say they are
  // not connected.
  virtual void OnNoChannelsConnected(int count) = 0;

 protected:
  ~AudioDeviceGenericObserver() = default;
};

}  // namespace webrtc
