/*
 * Implements the raw file recording interface over a non-owning pointer to the shared data,
 * through which each call reaches the engine's lock and the audio device module.
 */
#pragma once
// VoEFile on the engine's shared data.
#include "audio_engine/voe_file.h"

namespace webrtc {

namespace voe {
class SharedData;
}

class VoEFileImpl : public VoEFile {
 public:
  int StartRawOutputFileRecording(const char* path) override;
  int StopRawOutputFileRecording() override;
  int StartRawInputFileRecording(const char* path) override;
  int StopRawInputFileRecording() override;

 protected:
  explicit VoEFileImpl(voe::SharedData* shared) : shared_(shared) {}
  ~VoEFileImpl() override = default;

 private:
  voe::SharedData* shared_;
};

}  // namespace webrtc
