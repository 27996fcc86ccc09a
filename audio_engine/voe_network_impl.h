/*
 * Implements the network interface over a non-owning pointer to the shared data; transports and
 * packets are handled by each channel, not here.
 */
#pragma once
// VoENetwork on the engine's shared data.
#include "audio_engine/voe_network.h"

namespace webrtc {

namespace voe {
class SharedData;
}

class VoENetworkImpl : public VoENetwork {
 public:
  int RegisterExternalTransport(int channel, Transport& transport) override;
  int DeRegisterExternalTransport(int channel) override;
  int ReceivedRTPPacket(int channel, const void* data, size_t length) override;

 protected:
  explicit VoENetworkImpl(voe::SharedData* shared) : shared_(shared) {}
  ~VoENetworkImpl() override = default;

 private:
  voe::SharedData* shared_;
};

}  // namespace webrtc
