/*
 * Implements the codec interface holding only a pointer to the engine's shared data, so it keeps
 * no codec state itself; send codecs and payload types are set on each channel.
 */
#pragma once
// VoECodec on the engine's shared data.
#include "audio_engine/voe_codec.h"

namespace webrtc {

namespace voe {
class SharedData;
}

class VoECodecImpl : public VoECodec {
 public:
  int NumOfCodecs() override;
  int GetCodec(int index, CodecInst& codec) override;
  int SetSendCodec(int channel, const CodecInst& codec) override;
  int GetSendCodec(int channel, CodecInst& codec) override;
  int SetRecPayloadType(int channel, const CodecInst& codec) override;
  int SetVADStatus(int channel, bool enable) override;

 protected:
  explicit VoECodecImpl(voe::SharedData* shared) : shared_(shared) {}
  ~VoECodecImpl() override = default;

 private:
  voe::SharedData* shared_;
};

}  // namespace webrtc
