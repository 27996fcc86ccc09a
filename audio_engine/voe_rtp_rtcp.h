#pragma once
// RTP settings of a channel. No RTCP is sent or evaluated, and neither NACK
// nor redundant coding is done: switching them off answers 0, on -1 (not
// supported).
//
// Threads: the worker thread (the voice media engine).
#include <cstdint>

namespace webrtc {

class VoiceEngine;

class VoERTP_RTCP {
 public:
  static VoERTP_RTCP* GetInterface(VoiceEngine* voiceEngine);
  virtual int Release() = 0;

  // The SSRC of the channel's packets (a random one until set).
  virtual int SetLocalSSRC(int channel, unsigned int ssrc) = 0;
  virtual int GetLocalSSRC(int channel, unsigned int& ssrc) = 0;
  virtual int SetRTCPStatus(int channel, bool enable) = 0;
  virtual int SetNACKStatus(int channel, bool enable, int maxNoPackets) = 0;
  virtual int SetFECStatus(int channel, bool enable, int redPayloadtype = -1) = 0;

 protected:
  VoERTP_RTCP() = default;
  virtual ~VoERTP_RTCP() = default;
};

}  // namespace webrtc
