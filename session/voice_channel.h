#pragma once
// A session's voice channel: ties one voice media channel to the session's
// media transport.
//
// Threads: created, initialised, configured and destroyed on the worker
// thread, which also delivers received packets. SendPacket/SendRtcp (the
// media channel's network) may be called from any thread; the transport
// pointer they use is guarded by transportLock_, so a transport is never
// used while the worker detaches it. The media channel's network pointer to
// this object is cleared by the most derived destructor, before the object
// starts to come apart.
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

#include "kit/message.h"
#include "session/media_engine.h"

namespace talk_base {
class Thread;
}

namespace cricket {

class DtlsSrtpTransport;

// What a channel knows of the session that made it.
class BaseSession {
 public:
  virtual ~BaseSession() = default;
};

class BaseChannel : public talk_base::MessageHandler, public MediaChannel::NetworkInterface {
 public:
  BaseChannel(talk_base::Thread* workerThread, MediaEngineInterface* engine, MediaChannel* mediaChannel,
              BaseSession* session, const std::string& contentName, bool rtcp);
  ~BaseChannel() override;

  // The voice-engine channel number of the media channel (-1 when none).
  virtual int GetChannelId();

  bool Init();
  void OnMessage(talk_base::Message*) override {}

  const std::string& content_name() const { return content_name_; }
  BaseSession* session() const { return session_; }
  MediaChannel* media_channel() const { return media_channel_.get(); }

  // Worker thread; null detaches.
  void SetTransport(DtlsSrtpTransport* transport);
  // Worker thread: decrypted packets from the transport.
  void OnRtpPacket(const uint8_t* data, size_t length);
  void OnRtcpPacket(const uint8_t* data, size_t length);

  // MediaChannel::NetworkInterface, any thread.
  bool SendPacket(const uint8_t* data, size_t length) override;
  bool SendRtcp(const uint8_t* data, size_t length) override;

  uint64_t packets_sent() const { return packetsSent_.load(); }
  uint64_t bytes_sent() const { return bytesSent_.load(); }
  uint64_t packets_received() const { return packetsReceived_.load(); }
  uint64_t bytes_received() const { return bytesReceived_.load(); }

 protected:
  talk_base::Thread* worker_thread_;
  MediaEngineInterface* media_engine_;
  std::unique_ptr<MediaChannel> media_channel_;
  BaseSession* session_;
  std::string content_name_;
  bool rtcp_;

 private:
  std::shared_mutex transportLock_;
  DtlsSrtpTransport* transport_ = nullptr;
  std::atomic<uint64_t> packetsSent_{0}, bytesSent_{0}, packetsReceived_{0}, bytesReceived_{0};
};

class VoiceChannel : public BaseChannel {
 public:
  VoiceChannel(talk_base::Thread* workerThread, MediaEngineInterface* engine, VoiceMediaChannel* mediaChannel,
               BaseSession* session, const std::string& contentName, bool rtcp);
  ~VoiceChannel() override;

  VoiceMediaChannel* voice_media_channel() const { return static_cast<VoiceMediaChannel*>(media_channel()); }

  // Worker thread: applies a negotiated pair of audio sections (our codecs
  // for receiving, the peer's for sending) and starts or stops sending and
  // playout as their directions allow.
  bool ApplyContents(const MediaContent& local, const MediaContent& remote);
};

}  // namespace cricket
