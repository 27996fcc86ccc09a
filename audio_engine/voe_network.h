#pragma once
// The channel's packets to and from the network: the transport is the
// program's own (the voice media channel), received packets are handed in.
//
// Threads: registration and ReceivedRTPPacket on the worker thread; the
// transport is called on the network sender's thread.
#include <cstddef>
#include <cstdint>

namespace webrtc {

class VoiceEngine;

// Where a channel sends its RTP packets. SendPacket returns the bytes sent,
// or -1. Called on the network sender's thread.
class Transport {
 public:
  virtual int SendPacket(int channel, const void* data, size_t length) = 0;
  virtual int SendRTCPPacket(int channel, const void* data, size_t length) = 0;

 protected:
  virtual ~Transport() = default;
};

class VoENetwork {
 public:
  static VoENetwork* GetInterface(VoiceEngine* voiceEngine);
  virtual int Release() = 0;

  // -1 when the channel has a transport already.
  virtual int RegisterExternalTransport(int channel, Transport& transport) = 0;
  // After the return the channel sends nothing through the old transport.
  virtual int DeRegisterExternalTransport(int channel) = 0;
  // One RTP packet from the peer. Malformed packets are dropped with a log
  // record (-1, invalid packet).
  virtual int ReceivedRTPPacket(int channel, const void* data, size_t length) = 0;

 protected:
  VoENetwork() = default;
  virtual ~VoENetwork() = default;
};

}  // namespace webrtc
