#pragma once
// The voice engine's base interface: initialisation with the choice of sound
// card layer, voice channels and their sending and playout, and the program's
// additions (a channel observer, the engine's one Mixer, the sound-card
// device).
//
// Threads: Init, Terminate and the channel operations run on the worker
// thread (the session controller may call them from the main thread too);
// each takes the engine's lock. GetMixer, GetAudioDevice, the observer
// setters and LastError may be called from any control thread. Nothing here
// runs on the sound card's callback threads.
#include <cstdint>

namespace quvo::mixer {
class Mixer;
}

namespace webrtc {

class AudioDeviceGeneric;
class AudioDeviceModule;
class AudioProcessing;
class Config;
class VoiceEngine;

// What a voice channel tells the session controller about its life. Called
// on the thread that creates, starts or deletes the channel (the worker);
// during OnChannelDeleted the channel is being destroyed and must not be
// called back.
class ChannelObserver {
 public:
  virtual void OnChannelInitialized(int channelId) = 0;
  virtual void OnChannelDeleted(int channelId) = 0;
  virtual void OnChannelStartSend(int channelId) = 0;

 protected:
  ~ChannelObserver() = default;
};

enum NetEqModes { kNetEqDefault = 0, kNetEqStreaming = 1, kNetEqFax = 2, kNetEqOff = 3 };

// Runtime errors of the engine (a device that failed while running). Called
// on the engine's process thread; channel -1 means the engine as a whole.
class VoiceEngineObserver {
 public:
  virtual void CallbackOnError(int channel, int errCode) = 0;

 protected:
  virtual ~VoiceEngineObserver() = default;
};

class VoEBase {
 public:
  // Adds a reference to the engine; null for a null engine.
  static VoEBase* GetInterface(VoiceEngine* voiceEngine);
  // Drops that reference; the references left on the engine.
  virtual int Release() = 0;

  virtual int RegisterVoiceEngineObserver(VoiceEngineObserver& observer) = 0;
  virtual int DeRegisterVoiceEngineObserver() = 0;

  // Stored and set on every existing channel; later channels get it when
  // they are created. Not owned. Always 0.
  virtual int SetChannelObserver(ChannelObserver* observer) = 0;
  // Clears it on every channel and here. Always 0.
  virtual int RemoveChannelObserver() = 0;

  // Sets up the sound card: the driver layer when drivers are registered
  // (and it initialises), else the PulseAudio device. An external module,
  // when given, is used instead of a new one. 0, or -1 when no layer serves.
  virtual int Init(AudioDeviceModule* externalAdm = nullptr, AudioProcessing* audioproc = nullptr) = 0;
  // The engine's audio processing (everything switched off); null before Init.
  virtual AudioProcessing* audio_processing() = 0;
  // Deletes every channel (mixer input first), stops and releases the sound
  // card module. The mixer stays.
  virtual int Terminate() = 0;

  // A new channel with a mixer input under its id; the id, or -1.
  virtual int CreateChannel(const Config& config) = 0;
  // A new channel without a mixer input (its audio is not heard).
  virtual int CreateChannel() = 0;
  // Removes the channel's mixer input, then deletes the channel.
  virtual int DeleteChannel(int channel) = 0;

  virtual int StartReceive(int channel) = 0;
  virtual int StopReceive(int channel) = 0;
  // Received packets reach the channel's jitter buffer only while it plays.
  virtual int StartPlayout(int channel) = 0;
  virtual int StopPlayout(int channel) = 0;
  // Starting also brings the network sender up to date at once.
  virtual int StartSend(int channel) = 0;
  virtual int StopSend(int channel) = 0;

  virtual int GetVersion(char version[1024]) = 0;
  virtual int LastError() = 0;

  // The jitter buffer has one playout mode: kNetEqDefault is accepted, the
  // others answer -1 (not supported).
  virtual int SetNetEQPlayoutMode(int channel, NetEqModes mode) = 0;
  virtual int GetNetEQPlayoutMode(int channel, NetEqModes& mode) = 0;

  // The sound card's platform device; null before a successful Init (and
  // after Terminate).
  virtual AudioDeviceGeneric* GetAudioDevice() = 0;
  // The engine's mixer; never null, lives as long as the engine.
  virtual quvo::mixer::Mixer* GetMixer() = 0;

 protected:
  VoEBase() = default;
  virtual ~VoEBase() = default;
};

}  // namespace webrtc
