#pragma once
// Per-channel output volume scaling (a peer's listening volume).
//
// Threads: any control thread (the session controller's main thread).
namespace webrtc {

class VoiceEngine;

class VoEVolumeControl {
 public:
  static VoEVolumeControl* GetInterface(VoiceEngine* voiceEngine);
  virtual int Release() = 0;

  // 0.0 .. 10.0; -1 (invalid argument) outside, or for an unknown channel.
  // The factor becomes the volume of the channel's mixer input, which is
  // what the sound card plays of that peer.
  virtual int SetChannelOutputVolumeScaling(int channel, float scaling) = 0;
  virtual int GetChannelOutputVolumeScaling(int channel, float& scaling) = 0;

 protected:
  VoEVolumeControl() = default;
  virtual ~VoEVolumeControl() = default;
};

}  // namespace webrtc
