/*
 * Implements the RTP/RTCP interface on the engine's shared data. Each call looks its channel up in
 * the channel manager. SSRC get and set are forwarded to the channel, while RTCP, NACK and FEC are
 * accepted only as off. Any failure records an error code through the shared statistics and
 * returns -1.
 */
#include "audio_engine/voe_rtp_rtcp_impl.h"

#include <string>

#include "audio_engine/voe_errors.h"
#include "audio_engine/voe_shared_data.h"

namespace webrtc {

int VoERTP_RTCPImpl::SetLocalSSRC(int channel, unsigned int ssrc) {
  auto ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "SetLocalSSRC() failed to locate channel");
    return -1;
  }
  return ch->SetLocalSSRC(ssrc);
}

int VoERTP_RTCPImpl::GetLocalSSRC(int channel, unsigned int& ssrc) {
  auto ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "GetLocalSSRC() failed to locate channel");
    return -1;
  }
  // The out value is written only on success; on -1 the caller's ssrc keeps whatever it held.
  ssrc = ch->LocalSSRC();
  return 0;
}

int VoERTP_RTCPImpl::OffOnly(int channel, bool enable, const char* what) {
  if (!shared_->channel_manager().GetChannel(channel)) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, (std::string(what) + " failed to locate channel").c_str());
    return -1;
  }
  // The channel check comes first, so an unknown channel reports VE_CHANNEL_NOT_VALID even when on
  // is asked.
  if (enable) {
    shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, (std::string(what) + " is not supported").c_str());
    return -1;
  }
  return 0;
}

int VoERTP_RTCPImpl::SetRTCPStatus(int channel, bool enable) { return OffOnly(channel, enable, "SetRTCPStatus()"); }

int VoERTP_RTCPImpl::SetNACKStatus(int channel, bool enable, int) {
  return OffOnly(channel, enable, "SetNACKStatus()");
}

int VoERTP_RTCPImpl::SetFECStatus(int channel, bool enable, int) { return OffOnly(channel, enable, "SetFECStatus()"); }

}  // namespace webrtc
