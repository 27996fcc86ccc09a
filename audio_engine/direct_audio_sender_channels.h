#pragma once
// What the network sender needs of the voice channels: the registry of all
// channels and, per channel, its send state and its packetiser. The voice
// engine's channels implement these; tests stand in with their own.
#include <cstddef>
#include <cstdint>

namespace quvo::audio {

class SendChannel {
 public:
  virtual int ChannelId() const = 0;
  // Read under the channel's callback lock.
  virtual bool Sending() const = 0;
  virtual bool InputIsOnHold() const = 0;
  // The payload type under which the peer expects Opus (the channel's send
  // codec, as negotiated: 111 for most peers, but any number the peer chose);
  // -1 when the channel has no Opus send codec.
  virtual int SendPayloadType() const = 0;
  // Packetises one encoded speech frame (payload bytes) with the given RTP
  // payload type and timestamp and sends it; 0, or -1 when the RTP module
  // refused it. Called on the sender's thread.
  virtual int SendData(uint8_t payloadType, uint32_t timestamp, const uint8_t* payload, size_t length) = 0;

 protected:
  ~SendChannel() = default;
};

class SendChannelRegistry {
 public:
  class Visitor {
   public:
    virtual void Visit(SendChannel& channel) = 0;

   protected:
    ~Visitor() = default;
  };

  virtual ~SendChannelRegistry() = default;
  // Calls the visitor for every channel, in the registry's order; a channel
  // deleted meanwhile stays valid until its visit has returned. Any thread.
  virtual void ForEachChannel(Visitor& visitor) = 0;
};

}  // namespace quvo::audio
