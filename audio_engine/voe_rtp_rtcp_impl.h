#pragma once
// VoERTP_RTCP on the engine's shared data.
#include "audio_engine/voe_rtp_rtcp.h"

namespace webrtc {

namespace voe {
class SharedData;
}

class VoERTP_RTCPImpl : public VoERTP_RTCP {
 public:
  int SetLocalSSRC(int channel, unsigned int ssrc) override;
  int GetLocalSSRC(int channel, unsigned int& ssrc) override;
  int SetRTCPStatus(int channel, bool enable) override;
  int SetNACKStatus(int channel, bool enable, int maxNoPackets) override;
  int SetFECStatus(int channel, bool enable, int redPayloadtype = -1) override;

 protected:
  explicit VoERTP_RTCPImpl(voe::SharedData* shared) : shared_(shared) {}
  ~VoERTP_RTCPImpl() override = default;

 private:
  // 0 when off is asked, -1 (not supported) when on; -1 for an unknown channel.
  int OffOnly(int channel, bool enable, const char* what);

  voe::SharedData* shared_;
};

}  // namespace webrtc
