#include "session/webrtc_voe.h"

#include <mutex>
#include <utility>

namespace cricket {

namespace {

std::mutex g_sharedMutex;
VoeWrapper* g_shared = nullptr;  // under g_sharedMutex
bool g_sharedTaken = false;      // under g_sharedMutex: a voice media engine owns g_shared

}  // namespace

VoeWrapper::VoeWrapper()
    : engine_(webrtc::VoiceEngine::Create()),
      processing_(webrtc::VoEAudioProcessing::GetInterface(engine_)),
      base_(webrtc::VoEBase::GetInterface(engine_)),
      codec_(webrtc::VoECodec::GetInterface(engine_)),
      dtmf_(webrtc::VoEDtmf::GetInterface(engine_)),
      file_(webrtc::VoEFile::GetInterface(engine_)),
      hw_(webrtc::VoEHardware::GetInterface(engine_)),
      network_(webrtc::VoENetwork::GetInterface(engine_)),
      rtp_(webrtc::VoERTP_RTCP::GetInterface(engine_)),
      volume_(webrtc::VoEVolumeControl::GetInterface(engine_)) {}

VoeWrapper::~VoeWrapper() {
  // Back to front; the engine goes with the last reference, Delete's.
  volume_.reset();
  rtp_.reset();
  network_.reset();
  hw_.reset();
  file_.reset();
  dtmf_.reset();
  codec_.reset();
  base_.reset();
  processing_.reset();
  webrtc::VoiceEngine::Delete(engine_);
}

VoeWrapper* GetSharedVoeWrapper() {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  if (g_shared == nullptr) g_shared = new VoeWrapper();
  return g_shared;
}

VoeWrapper* TakeSharedVoeWrapper() {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  if (g_shared == nullptr) g_shared = new VoeWrapper();
  g_sharedTaken = true;
  return g_shared;
}

void DeleteSharedVoeWrapper(VoeWrapper* wrapper) {
  if (wrapper == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_sharedMutex);
    if (g_shared == wrapper) {
      g_shared = nullptr;
      g_sharedTaken = false;
    }
  }
  delete wrapper;
}

void ReleaseSharedVoeWrapper() {
  VoeWrapper* wrapper = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_sharedMutex);
    // Deleting a bundle its voice media engine still uses would free the
    // engine under it, and that engine would delete it a second time.
    if (g_sharedTaken) return;
    std::swap(wrapper, g_shared);
  }
  delete wrapper;
}

}  // namespace cricket
