#pragma once
// The voice engine: one object that carries the base interface (VoEBase, with
// the program's mixer) and the sub-interfaces. Create makes one, Delete
// releases the reference Create gave; each sub-interface's GetInterface adds a
// reference and its Release drops it, and the engine is destroyed when the
// last reference goes.
//
// Threads: Create and Delete on any control thread; the sub-interfaces say
// which of their operations run where.

namespace webrtc {

class Config;

class VoiceEngine {
 public:
  // Never null. The engine builds its own configuration (the legacy audio
  // coding module, on which the program's jitter buffer sits).
  static VoiceEngine* Create();
  // Releases Create's reference and clears the pointer; false for null.
  static bool Delete(VoiceEngine*& voiceEngine);

 protected:
  VoiceEngine() = default;
  ~VoiceEngine() = default;
};

}  // namespace webrtc
