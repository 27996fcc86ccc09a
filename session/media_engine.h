#pragma once
// The media engine as the channel manager sees it: audio codecs, header
// extensions and voice media channels. The voice engine plugs in here; tests
// plug in an engine of their own.
//
// Threads: Init, Terminate and CreateChannel run on the worker thread; a media
// channel is configured and destroyed there and receives packets there. A
// media channel may send from any thread through its NetworkInterface.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/sdp.h"

namespace talk_base {
class Thread;
}

namespace cricket {

class MediaChannel {
 public:
  // Where a media channel sends its packets (the voice channel's transport).
  class NetworkInterface {
   public:
    // False when the packet could not be sent (no keys yet, too large, ...).
    virtual bool SendPacket(const uint8_t* data, size_t length) = 0;
    virtual bool SendRtcp(const uint8_t* data, size_t length) = 0;

   protected:
    virtual ~NetworkInterface() = default;
  };

  virtual ~MediaChannel() = default;
  // The voice-engine channel number behind this media channel; -1 for media
  // channels that have none.
  virtual int GetChannelId() { return -1; }
  // Set before use, cleared (null) before the network goes away.
  virtual void SetInterface(NetworkInterface* network) = 0;
  // Decrypted RTP and RTCP from the peer (worker thread).
  virtual void OnPacketReceived(const uint8_t* data, size_t length) = 0;
  virtual void OnRtcpReceived(const uint8_t*, size_t) {}
};

class VoiceMediaChannel : public MediaChannel {
 public:
  // The codecs the peer accepts, in its order of preference.
  virtual bool SetSendCodecs(const std::vector<AudioCodec>& codecs) = 0;
  virtual bool SetRecvCodecs(const std::vector<AudioCodec>& codecs) = 0;
  virtual bool SetSendSsrc(uint32_t ssrc) = 0;
  virtual bool SetSend(bool send) = 0;
  virtual bool SetPlayout(bool playout) = 0;
};

class MediaEngineInterface {
 public:
  virtual ~MediaEngineInterface() = default;
  virtual bool Init(talk_base::Thread* workerThread) = 0;
  virtual void Terminate() = 0;
  // Null when no channel can be made.
  virtual VoiceMediaChannel* CreateChannel() = 0;
  virtual const std::vector<AudioCodec>& audio_codecs() = 0;
  virtual const std::vector<RtpHeaderExtension>& audio_rtp_header_extensions() = 0;
};

// How the peer-connection factory gets its media engine: the voice engine
// registers its maker once at start-up (tests register theirs).
using MediaEngineMaker = std::function<std::unique_ptr<MediaEngineInterface>()>;
void SetMediaEngineMaker(MediaEngineMaker maker);
// Null when no maker is registered.
std::unique_ptr<MediaEngineInterface> CreateMediaEngine();

}  // namespace cricket
