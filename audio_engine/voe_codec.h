#pragma once
// The engine's codecs (the Opus-only database) and a channel's send and
// receive codecs.
//
// Threads: the worker thread (the voice media engine).
#include "audio_engine/acm_codec_database.h"

namespace webrtc {

class VoiceEngine;

class VoECodec {
 public:
  static VoECodec* GetInterface(VoiceEngine* voiceEngine);
  virtual int Release() = 0;

  virtual int NumOfCodecs() = 0;
  // 0 and the database row, or -1 for a list index out of range.
  virtual int GetCodec(int index, CodecInst& codec) = 0;

  // The codec the network sender's packets are sent with: Opus under the
  // payload type the peer negotiated. -1 for an invalid record.
  virtual int SetSendCodec(int channel, const CodecInst& codec) = 0;
  virtual int GetSendCodec(int channel, CodecInst& codec) = 0;
  // Registers a payload type for a codec of the database, so packets that
  // carry it reach the channel's jitter buffer.
  virtual int SetRecPayloadType(int channel, const CodecInst& codec) = 0;

  // Voice activity detection: off is what the channel does; turning it on
  // answers -1 (not supported).
  virtual int SetVADStatus(int channel, bool enable) = 0;

 protected:
  VoECodec() = default;
  virtual ~VoECodec() = default;
};

}  // namespace webrtc
