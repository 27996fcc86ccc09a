#pragma once
// The voice engine's configuration (the kit's type-keyed option set, shared
// with the audio processing library) and the option the engine reads from
// it: the factory of the audio coding module each new channel gets.
#include <webrtc/common.h>

#include <memory>

#include "audio_engine/acm_audio_coding_module.h"

namespace webrtc {

class AudioCodingModuleFactory {
 public:
  virtual ~AudioCodingModuleFactory() = default;
  // The legacy module, whose jitter buffer the channel's playout pulls from.
  virtual std::unique_ptr<AudioCodingModule> Create(int id) const { return AudioCodingModule::Create(id); }
};

}  // namespace webrtc
