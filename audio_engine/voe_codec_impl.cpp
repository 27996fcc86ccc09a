/*
 * Answers the codec calls by looking up the channel in the shared data's channel manager and
 * forwarding to it, or by asking the static audio coding module for the codec list. Each failure
 * records an error code with SetLastError and answers -1, so the caller reads the reason through
 * LastError.
 */
#include "audio_engine/voe_codec_impl.h"

#include "audio_engine/acm_audio_coding_module.h"
#include "audio_engine/voe_errors.h"
#include "audio_engine/voe_shared_data.h"

namespace webrtc {

int VoECodecImpl::NumOfCodecs() { return AudioCodingModule::NumberOfCodecs(); }

// The range check is left to AudioCodingModule::Codec; any non-zero answer from it becomes
// VE_INVALID_LISTNR.
int VoECodecImpl::GetCodec(int index, CodecInst& codec) {
  if (AudioCodingModule::Codec(index, &codec) != 0) {
    shared_->SetLastError(VE_INVALID_LISTNR, kTraceError, "GetCodec() invalid number");
    return -1;
  }
  return 0;
}

// The checks run in order (engine initialised, record valid, channel found), and the first one
// that fails decides the code, so a bad record on an unknown channel reports VE_INVALID_ARGUMENT.
int VoECodecImpl::SetSendCodec(int channel, const CodecInst& codec) {
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  if (!AudioCodingModule::IsCodecValid(codec)) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetSendCodec() invalid codec");
    return -1;
  }
  auto ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "SetSendCodec() failed to locate channel");
    return -1;
  }
  if (ch->SetSendCodec(codec) != 0) {
    shared_->SetLastError(VE_CANNOT_SET_SEND_CODEC, kTraceError, "SetSendCodec() failed to set send codec");
    return -1;
  }
  return 0;
}

// Needs no initialised engine: only the channel lookup and the channel's own answer are checked.
int VoECodecImpl::GetSendCodec(int channel, CodecInst& codec) {
  auto ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "GetSendCodec() failed to locate channel");
    return -1;
  }
  if (ch->GetSendCodec(codec) != 0) {
    shared_->SetLastError(VE_CANNOT_GET_SEND_CODEC, kTraceError, "GetSendCodec() failed to get send codec");
    return -1;
  }
  return 0;
}

int VoECodecImpl::SetRecPayloadType(int channel, const CodecInst& codec) {
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  auto ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "SetRecPayloadType() failed to locate channel");
    return -1;
  }
  // The channel's answer is returned as it is, with no error code set here.
  return ch->SetRecPayloadType(codec);
}

// The channel must exist even to switch detection off: an unknown id answers -1 whatever enable
// is.
int VoECodecImpl::SetVADStatus(int channel, bool enable) {
  if (!shared_->channel_manager().GetChannel(channel)) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "SetVADStatus failed to locate channel");
    return -1;
  }
  if (enable) {
    shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "SetVADStatus() voice activity detection is not done");
    return -1;
  }
  return 0;
}

}  // namespace webrtc
