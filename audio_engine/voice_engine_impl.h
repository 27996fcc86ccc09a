#pragma once
// The voice engine object: the shared data and every interface in one,
// reference counted across them.
//
// Threads: AddRef and Release from any thread; the interfaces document
// their own.
#include <atomic>

#include "audio_engine/voe_audio_processing_impl.h"
#include "audio_engine/voe_base_impl.h"
#include "audio_engine/voe_codec_impl.h"
#include "audio_engine/voe_dtmf_impl.h"
#include "audio_engine/voe_file_impl.h"
#include "audio_engine/voe_hardware_impl.h"
#include "audio_engine/voe_network_impl.h"
#include "audio_engine/voe_rtp_rtcp_impl.h"
#include "audio_engine/voe_shared_data.h"
#include "audio_engine/voe_volume_control_impl.h"
#include "audio_engine/voice_engine.h"

namespace webrtc {

// The shared data comes first: every interface is built on it, and it is
// destroyed after all of them (the base's mixer and channels before the
// channel manager and the process thread).
class VoiceEngineImpl : public voe::SharedData,
                        public VoiceEngine,
                        public VoEAudioProcessingImpl,
                        public VoEBaseImpl,
                        public VoECodecImpl,
                        public VoEDtmfImpl,
                        public VoEFileImpl,
                        public VoEHardwareImpl,
                        public VoENetworkImpl,
                        public VoERTP_RTCPImpl,
                        public VoEVolumeControlImpl {
 public:
  VoiceEngineImpl();
  ~VoiceEngineImpl() override;

  int AddRef();
  // The Release of every interface: the references left; the engine is
  // destroyed at 0.
  int Release() override;

 private:
  std::atomic<int> refCount_{0};
};

}  // namespace webrtc
