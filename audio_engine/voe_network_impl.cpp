/*
 * Checks each network call against the engine state and the channel manager, then hands it to the
 * channel; a failure here sets a last error and answers -1.
 */
#include "audio_engine/voe_network_impl.h"

#include "audio_engine/voe_errors.h"
#include "audio_engine/voe_shared_data.h"

namespace webrtc {

int VoENetworkImpl::RegisterExternalTransport(int channel, Transport& transport) {
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  auto ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "RegisterExternalTransport() failed to locate channel");
    return -1;
  }
  // Whether a transport is already set is left to the channel's own answer.
  return ch->RegisterExternalTransport(transport);
}

int VoENetworkImpl::DeRegisterExternalTransport(int channel) {
  // Also after Terminate: a channel may outlive nothing, but the caller may.
  auto ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    // A missing channel is recorded only as a warning here, unlike in the other calls.
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceWarning, "DeRegisterExternalTransport() failed to locate channel");
    return -1;
  }
  return ch->DeRegisterExternalTransport();
}

int VoENetworkImpl::ReceivedRTPPacket(int channel, const void* data, size_t length) {
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  auto ch = shared_->channel_manager().GetChannel(channel);
  if (!ch) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "ReceivedRTPPacket() failed to locate channel");
    return -1;
  }
  // Packets are taken only on a channel with an external transport; without one this answers -1
  // with VE_INVALID_OPERATION before any byte is read.
  if (!ch->ExternalTransport()) {
    shared_->SetLastError(VE_INVALID_OPERATION, kTraceError, "ReceivedRTPPacket() external transport is not enabled");
    return -1;
  }
  // length is not checked here, so rejecting a malformed packet is left to the channel.
  return ch->ReceivedRTPPacket(static_cast<const uint8_t*>(data), length);
}

}  // namespace webrtc
