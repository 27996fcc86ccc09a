#pragma once
// The legacy audio coding module ("acm1"), receive side: its jitter buffer is
// a QuvoJitterBuffer held by pointer.
//
// Threads: IncomingPacket and RegisterReceiveCodec run on the worker thread
// (receiveLock_ keeps a registration from another control thread apart);
// GetJitterBuffer is lock-free and serves the render thread.
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio_engine/acm_audio_coding_module.h"

namespace webrtc::acm1 {

class AudioCodingModuleImpl : public AudioCodingModule {
 public:
  // The kit's largest payload the module takes; the stereo path writes a
  // payload twice into a buffer of twice this size.
  static constexpr int32_t kMaxPayloadSizeBytes = 7680;
  static constexpr int kJitterBufferMaxDelayMs = 30;

  explicit AudioCodingModuleImpl(int id);
  ~AudioCodingModuleImpl() override;

  ACMNetEQ* GetJitterBuffer() override { return jitterBuffer_.get(); }
  const char* Version() const override { return "acm1"; }
  int32_t RegisterReceiveCodec(const CodecInst& codec) override;
  int32_t IncomingPacket(const uint8_t* payload, int32_t length, const WebRtcRTPHeader& rtpInfo) override;
  int32_t SetMinimumPlayoutDelay(int timeMs) override;

  int Id() const { return id_; }
  int LastReceivedPayloadType();

 private:
  const int id_;
  std::unique_ptr<ACMNetEQ> jitterBuffer_;
  std::mutex receiveLock_;
  int receiveChannels_[128];  // channels per registered payload type, 0: none
  int lastPayloadType_ = -1;
  uint64_t refusedPackets_ = 0;  // of unregistered payload types
  std::unique_ptr<uint8_t[]> stereoBuffer_;  // 2 x kMaxPayloadSizeBytes
};

}  // namespace webrtc::acm1
