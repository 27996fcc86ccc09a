/*
 * Builds the single engine object and keeps it alive by reference count: Create gives one
 * reference, each GetInterface adds one, and Release from any interface, or Delete, drops one,
 * destroying the engine at zero.
 */
#include "audio_engine/voice_engine_impl.h"

#include "kit/trace.h"

namespace webrtc {

namespace {

// Every GetInterface: the engine with one more reference, or null.
VoiceEngineImpl* Referenced(VoiceEngine* voiceEngine) {
  if (voiceEngine == nullptr) return nullptr;
  // Assumes the pointer came from Create, which makes a VoiceEngineImpl.
  auto* engine = static_cast<VoiceEngineImpl*>(voiceEngine);
  engine->AddRef();
  return engine;
}

}  // namespace

// Each interface gets the engine as its SharedData pointer; SharedData is the first base, so it is
// already constructed when they receive it.
VoiceEngineImpl::VoiceEngineImpl()
    : VoEAudioProcessingImpl(this),
      VoEBaseImpl(this),
      VoECodecImpl(this),
      VoEDtmfImpl(this),
      VoEFileImpl(this),
      VoEHardwareImpl(this),
      VoENetworkImpl(this),
      VoERTP_RTCPImpl(this),
      VoEVolumeControlImpl(this) {}

VoiceEngineImpl::~VoiceEngineImpl() = default;

int VoiceEngineImpl::AddRef() { return refCount_.fetch_add(1) + 1; }

int VoiceEngineImpl::Release() {
  // fetch_sub returns the count before the decrement: from 2 this leaves 1 and keeps the engine,
  // from 1 it leaves 0 and deletes it.
  const int left = refCount_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

VoiceEngine* VoiceEngine::Create() {
  auto* engine = new VoiceEngineImpl();
  engine->AddRef();  // Delete's reference
  return engine;
}

bool VoiceEngine::Delete(VoiceEngine*& voiceEngine) {
  if (voiceEngine == nullptr) return false;
  auto* engine = static_cast<VoiceEngineImpl*>(voiceEngine);
  // Cleared before Release, so the caller's pointer never outlives the engine.
  voiceEngine = nullptr;
  const int left = engine->Release();
  // Nonzero means interfaces still hold references; the engine lives on until they Release.
  if (left != 0) {
    WEBRTC_TRACE(kTraceWarning, kTraceVoice, -1,
                 "VoiceEngine::Delete did not release the very last reference.  %d references remain.", left);
  }
  return true;
}

VoEAudioProcessing* VoEAudioProcessing::GetInterface(VoiceEngine* voiceEngine) { return Referenced(voiceEngine); }
VoEBase* VoEBase::GetInterface(VoiceEngine* voiceEngine) { return Referenced(voiceEngine); }
VoECodec* VoECodec::GetInterface(VoiceEngine* voiceEngine) { return Referenced(voiceEngine); }
VoEDtmf* VoEDtmf::GetInterface(VoiceEngine* voiceEngine) { return Referenced(voiceEngine); }
VoEFile* VoEFile::GetInterface(VoiceEngine* voiceEngine) { return Referenced(voiceEngine); }
VoEHardware* VoEHardware::GetInterface(VoiceEngine* voiceEngine) { return Referenced(voiceEngine); }
VoENetwork* VoENetwork::GetInterface(VoiceEngine* voiceEngine) { return Referenced(voiceEngine); }
VoERTP_RTCP* VoERTP_RTCP::GetInterface(VoiceEngine* voiceEngine) { return Referenced(voiceEngine); }
VoEVolumeControl* VoEVolumeControl::GetInterface(VoiceEngine* voiceEngine) { return Referenced(voiceEngine); }

}  // namespace webrtc
