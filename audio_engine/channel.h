#pragma once
// One voice channel of the engine, one per peer: it packetises the network
// sender's Opus frames into RTP for its peer and takes the peer's RTP into
// its audio coding module's jitter buffer, from which the mixer pulls the
// peer's decoded audio. It tells the channel observer when it has its engine
// objects, when it starts sending and when it is destroyed.
//
// Threads:
// - Created, initialised, configured, started, stopped and destroyed on the
//   worker thread (through the engine, under the engine's lock); the
//   observer is called there.
// - ReceivedRTPPacket runs on the worker thread (received RTP), which alone
//   keeps the receive counter. The destructor logs what the channel sent and
//   received and what its jitter buffer made of it.
// - PullDecodedAudio runs on the sound card's render thread: no lock, no
//   allocation, no log.
// - Sending, InputIsOnHold, SendPayloadType and SendData run on the network
//   sender's thread. The sending flag and the send codec are guarded by
//   callbackLock_; the packet buffer is the sender thread's alone; the
//   transport is called under transportLock_, which
//   DeRegisterExternalTransport also takes, so once that returns no packet
//   goes to the old transport.
// - The observer pointer and the settings read on other threads (SSRC,
//   playing, output scaling) are atomics.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio_engine/acm_audio_coding_module.h"
#include "audio_engine/channel_audio_source.h"
#include "audio_engine/direct_audio_sender_channels.h"
#include "audio_engine/rtp_receive_counter.h"
#include "audio_engine/voe_base.h"
#include "kit/rtp_packet.h"

namespace webrtc {

class Transport;

namespace voe {

class Statistics;

class Channel final : public quvo::mixer::ChannelAudioSource, public quvo::audio::SendChannel {
 public:
  // acm: the channel's audio coding module (owned).
  Channel(int32_t channelId, uint32_t instanceId, std::unique_ptr<AudioCodingModule> acm);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Stores the engine's statistics (for the last error) and the observer,
  // and tells the observer OnChannelInitialized. 0.
  int32_t SetEngineInformation(Statistics& engineStatistics, ChannelObserver* channelObserver);
  // Registers every codec of the database for receiving. 0 or -1.
  int32_t Init();
  int32_t SetChannelObserver(ChannelObserver* observer);
  int32_t RemoveChannelObserver();

  int32_t StartReceiving();
  int32_t StopReceiving();
  bool Receiving() const { return receiving_.load(); }
  // Received packets reach the jitter buffer only while the channel plays.
  int32_t StartPlayout();
  int32_t StopPlayout();
  bool Playing() const { return playing_.load(); }
  // 0 when the channel sends (also when it did already; the observer hears
  // of the change only). -1 without a send codec: nothing to packetise.
  int32_t StartSend();
  int32_t StopSend();

  // Opus under the peer's payload type (the record was checked by the caller).
  int32_t SetSendCodec(const CodecInst& codec);
  // -1 while no send codec is set.
  int32_t GetSendCodec(CodecInst& codec) const;
  int32_t SetRecPayloadType(const CodecInst& codec);

  int32_t RegisterExternalTransport(Transport& transport);
  int32_t DeRegisterExternalTransport();
  bool ExternalTransport() const;
  // One packet from the peer: parsed with bounds checks; a malformed one is
  // dropped with a log record (-1).
  int32_t ReceivedRTPPacket(const uint8_t* data, size_t length);

  int32_t SetLocalSSRC(uint32_t ssrc);
  uint32_t LocalSSRC() const { return ssrc_.load(); }

  int32_t SetChannelOutputVolumeScaling(float scaling);
  float ChannelOutputVolumeScaling() const { return outputGain_.load(); }
  int32_t SetNetEQPlayoutMode(NetEqModes mode);
  NetEqModes NetEQPlayoutMode() const { return kNetEqDefault; }

  AudioCodingModule* audio_coding() const { return acm_.get(); }
  uint64_t PacketsSent() const { return packetsSent_.load(); }
  uint64_t MalformedPackets() const { return malformedPackets_.load(); }
  // Worker thread: one Info record of what the channel sent and received so
  // far and what its jitter buffer played, concealed, dropped and holds now.
  // Written every kStatisticsInterval received packets (the channel's end
  // has a record of its own).
  void LogStatistics();
  static constexpr uint64_t kStatisticsInterval = 1000;  // 10 s of 10 ms packets

  // quvo::mixer::ChannelAudioSource and quvo::audio::SendChannel.
  int ChannelId() const override { return channelId_; }
  bool PullDecodedAudio(int16_t* out, int frames) override;
  bool Sending() const override;
  bool InputIsOnHold() const override { return false; }
  int SendPayloadType() const override { return sendPayloadType_.load(); }
  int SendData(uint8_t payloadType, uint32_t timestamp, const uint8_t* payload, size_t length) override;

 private:
  int32_t OnReceivedPayloadData(const uint8_t* payload, size_t length, const RTPHeader& header);
  void LogCounters() const;
  // "<id> sent <n> RTP packets, received <n> of <n> expected (<n> lost, <n>
  // malformed)": the part the statistics and the end record share.
  std::string TrafficSummary() const;

  const int32_t channelId_;
  const uint32_t instanceId_;
  std::unique_ptr<AudioCodingModule> acm_;
  Statistics* engineStatistics_ = nullptr;
  std::atomic<ChannelObserver*> channelObserverPtr_{nullptr};

  mutable std::mutex callbackLock_;
  bool sending_ = false;      // under callbackLock_
  CodecInst sendCodec_;       // under callbackLock_; pltype -1: none
  std::atomic<int> sendPayloadType_{-1};
  std::atomic<bool> playing_{false};
  std::atomic<bool> receiving_{false};
  std::atomic<float> outputGain_{1.0f};

  // RTP sender: random SSRC, first sequence number (below 2^15) and
  // timestamp offset.
  std::atomic<uint32_t> ssrc_;
  const uint32_t timestampOffset_;
  uint16_t sequenceNumber_;                  // sender thread
  std::atomic<bool> markNextPacket_{false};  // first packet after a start
  uint8_t packet_[kRtpMaxPacketSize] = {};   // sender thread
  std::atomic<uint64_t> packetsSent_{0};

  mutable std::mutex transportLock_;
  Transport* transport_ = nullptr;  // under transportLock_

  std::atomic<uint64_t> malformedPackets_{0};
  quvo::audio::RtpReceiveCounter received_;  // worker thread
  std::atomic<bool> discardNoted_{false};  // "not playing" noted once per stop
};

}  // namespace voe
}  // namespace webrtc
