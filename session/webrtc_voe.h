#pragma once
// The voice engine with its sub-interfaces, and the one such bundle of the
// process: the session controller and the voice media engine share it, so
// the mixer, the sound card, the peers' volumes and the voice channels all
// belong to one engine.
//
// Threads: GetSharedVoeWrapper is first called on the main thread at
// start-up (the voice media engine's TakeSharedVoeWrapper on the worker
// thread then finds the bundle); a lock keeps the pointer and the mark of
// who owns it consistent whichever thread asks.
// The bundle itself adds no locking: its interfaces document their threads.
#include <memory>

#include "audio_engine/voe_audio_processing.h"
#include "audio_engine/voe_base.h"
#include "audio_engine/voe_codec.h"
#include "audio_engine/voe_dtmf.h"
#include "audio_engine/voe_file.h"
#include "audio_engine/voe_hardware.h"
#include "audio_engine/voe_network.h"
#include "audio_engine/voe_rtp_rtcp.h"
#include "audio_engine/voe_volume_control.h"
#include "audio_engine/voice_engine.h"

namespace cricket {

class VoeWrapper {
 public:
  // Creates a voice engine (and with it the engine's mixer, which clears the
  // music folder) and takes its interfaces.
  VoeWrapper();
  // Releases the interfaces, then deletes the engine.
  ~VoeWrapper();
  VoeWrapper(const VoeWrapper&) = delete;
  VoeWrapper& operator=(const VoeWrapper&) = delete;

  // None adds a reference; each is valid as long as the bundle.
  webrtc::VoiceEngine* engine() const { return engine_; }
  webrtc::VoEAudioProcessing* processing() const { return processing_.get(); }
  webrtc::VoEBase* base() const { return base_.get(); }
  webrtc::VoECodec* codec() const { return codec_.get(); }
  webrtc::VoEDtmf* dtmf() const { return dtmf_.get(); }
  webrtc::VoEFile* file() const { return file_.get(); }
  webrtc::VoEHardware* hw() const { return hw_.get(); }
  webrtc::VoENetwork* network() const { return network_.get(); }
  webrtc::VoERTP_RTCP* rtp() const { return rtp_.get(); }
  webrtc::VoEVolumeControl* volume() const { return volume_.get(); }

 private:
  struct Releaser {
    template <class T>
    void operator()(T* i) const {
      i->Release();
    }
  };
  template <class T>
  using Interface = std::unique_ptr<T, Releaser>;

  webrtc::VoiceEngine* engine_;
  Interface<webrtc::VoEAudioProcessing> processing_;
  Interface<webrtc::VoEBase> base_;
  Interface<webrtc::VoECodec> codec_;
  Interface<webrtc::VoEDtmf> dtmf_;
  Interface<webrtc::VoEFile> file_;
  Interface<webrtc::VoEHardware> hw_;
  Interface<webrtc::VoENetwork> network_;
  Interface<webrtc::VoERTP_RTCP> rtp_;
  Interface<webrtc::VoEVolumeControl> volume_;
};

// The process-wide bundle, created on the first call. It lives until the
// voice media engine, which takes it over when the peer-connection factory
// initialises, deletes it with DeleteSharedVoeWrapper; the next call then
// creates a fresh one (a new engine, which clears the music folder again).
VoeWrapper* GetSharedVoeWrapper();
// The voice media engine's call: the same bundle (created when there is
// none), which the caller owns from now on and deletes with
// DeleteSharedVoeWrapper.
VoeWrapper* TakeSharedVoeWrapper();
// Deletes the bundle; when it is the process-wide one the pointer is
// cleared first. Null does nothing.
void DeleteSharedVoeWrapper(VoeWrapper* wrapper);
// Program end: deletes the process-wide bundle if no voice media engine took
// it over (no session ever started), so that its engine's threads are joined
// before the process goes. A bundle that a voice media engine owns is left
// to that engine, which deletes it when it goes.
void ReleaseSharedVoeWrapper();

}  // namespace cricket
