#pragma once
// Raw PCM copies of what the sound card records and plays, through the
// audio device module's device buffer (written by a thread of its own).
//
// Threads: any control thread after Init.
namespace webrtc {

class VoiceEngine;

class VoEFile {
 public:
  static VoEFile* GetInterface(VoiceEngine* voiceEngine);
  virtual int Release() = 0;

  // Each answers what the audio device module answers, or -1 when the
  // engine has no module (before Init).
  virtual int StartRawOutputFileRecording(const char* path) = 0;
  virtual int StopRawOutputFileRecording() = 0;
  virtual int StartRawInputFileRecording(const char* path) = 0;
  virtual int StopRawInputFileRecording() = 0;

 protected:
  VoEFile() = default;
  virtual ~VoEFile() = default;
};

}  // namespace webrtc
