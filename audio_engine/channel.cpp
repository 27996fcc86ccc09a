/*
 * Connects one peer's RTP traffic to the engine. Outgoing encoded frames go through SendData,
 * which numbers them, wraps them into an RTP packet and hands it to the registered transport.
 * Incoming packets are parsed, counted and, while playout is on, passed to the audio coding
 * module. The render thread then pulls decoded stereo audio from the module's jitter buffer.
 * SetEngineInformation has to come before Init, because Init refuses to run without the engine
 * statistics.
 */
#include "audio_engine/channel.h"

#include <cstring>
#include <string>

#include "audio_engine/acm_net_eq.h"
#include "audio_engine/occurrence_log_limit.h"
#include "audio_engine/quvo_jitter_buffer.h"
#include "audio_engine/voe_errors.h"
#include "audio_engine/voe_network.h"
#include "audio_engine/voe_statistics.h"
#include "common/logging.h"
#include "common/message_codes.h"
#include "kit/helpers.h"
#include "kit/trace.h"

namespace webrtc::voe {

using quvo::logging::Log;

namespace {

// Puts the instance id in the upper 16 bits and adds the channel id; for example, instance 2 and
// channel 5 give 131077.
int TraceId(uint32_t instanceId, int32_t channelId) { return static_cast<int>((instanceId << 16) + channelId); }

}  // namespace

Channel::Channel(int32_t channelId, uint32_t instanceId, std::unique_ptr<AudioCodingModule> acm)
    : channelId_(channelId),
      instanceId_(instanceId),
      acm_(std::move(acm)),
      ssrc_(talk_base::CreateRandomNonZeroId()),
      timestampOffset_(talk_base::CreateRandomId()),
      // Below 2^15, as browsers start: the first wrap is then at least 2^15
      // packets away, and a peer whose keys come after our first packets
      // still sees a first packet of rollover counter 0, as SRTP has it.
      sequenceNumber_(static_cast<uint16_t>(talk_base::CreateRandomId() & 0x7FFF)) {
  // A payload type of -1 marks "no send codec": StartSend refuses to start and GetSendCodec
  // returns -1 until SetSendCodec stores a real one.
  sendCodec_.pltype = -1;
  WEBRTC_TRACE(kTraceMemory, kTraceVoice, TraceId(instanceId_, channelId_), "Channel::Channel() - ctor");
}

Channel::~Channel() {
  WEBRTC_TRACE(kTraceMemory, kTraceVoice, TraceId(instanceId_, channelId_), "Channel::~Channel() - dtor");
  // Sending stops before the transport is detached. The counters are logged while acm_ still
  // exists, and the observer hears of the deletion last.
  StopSend();
  StopPlayout();
  DeRegisterExternalTransport();
  LogCounters();
  if (ChannelObserver* observer = channelObserverPtr_.load()) observer->OnChannelDeleted(channelId_);
  // The audio coding module with its jitter buffer goes after this body.
}

int32_t Channel::SetEngineInformation(Statistics& engineStatistics, ChannelObserver* channelObserver) {
  WEBRTC_TRACE(kTraceInfo, kTraceVoice, TraceId(instanceId_, channelId_), "Channel::SetEngineInformation()");
  engineStatistics_ = &engineStatistics;
  channelObserverPtr_.store(channelObserver);
  if (channelObserver) channelObserver->OnChannelInitialized(channelId_);
  return 0;
}

int32_t Channel::Init() {
  WEBRTC_TRACE(kTraceInfo, kTraceVoice, TraceId(instanceId_, channelId_), "Channel::Init()");
  // Without SetEngineInformation there is nowhere to record errors, so the channel stays
  // uninitialised.
  if (engineStatistics_ == nullptr || !acm_) return -1;
  // Every codec of the database is a receive payload under its own type; the
  // negotiated types are added by SetRecPayloadType.
  for (int i = 0; i < AudioCodingModule::NumberOfCodecs(); ++i) {
    CodecInst codec;
    // The first failure ends the loop. Codecs registered before it stay registered.
    if (AudioCodingModule::Codec(i, &codec) != 0 || acm_->RegisterReceiveCodec(codec) != 0) {
      engineStatistics_->SetLastError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError,
                                      "Channel::Init() unable to register receive codecs");
      return -1;
    }
  }
  return 0;
}

int32_t Channel::SetChannelObserver(ChannelObserver* observer) {
  channelObserverPtr_.store(observer);
  return 0;
}

int32_t Channel::RemoveChannelObserver() {
  channelObserverPtr_.store(nullptr);
  return 0;
}

int32_t Channel::StartReceiving() {
  receiving_.store(true);
  return 0;
}

int32_t Channel::StopReceiving() {
  receiving_.store(false);
  return 0;
}

int32_t Channel::StartPlayout() {
  WEBRTC_TRACE(kTraceInfo, kTraceVoice, TraceId(instanceId_, channelId_), "Channel::StartPlayout()");
  playing_.store(true);
  return 0;
}

int32_t Channel::StopPlayout() {
  playing_.store(false);
  discardNoted_.store(false);
  return 0;
}

int32_t Channel::StartSend() {
  WEBRTC_TRACE(kTraceInfo, kTraceVoice, TraceId(instanceId_, channelId_), "Channel::StartSend()");
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(callbackLock_);
    // A second start returns 0 without raising the marker or calling the observer again.
    if (sending_) return 0;
    // The RTP sender starts only with a codec to packetise under.
    if (sendCodec_.pltype >= 0) {
      sending_ = true;
      started = true;
      // The first packet SendData builds after this start carries the RTP marker bit.
      markNextPacket_.store(true);
    }
  }
  if (!started) {
    if (engineStatistics_) {
      engineStatistics_->SetLastError(VE_RTP_RTCP_MODULE_ERROR, kTraceError,
                                      "StartSend() RTP/RTCP failed to start sending");
    }
    return -1;
  }
  // The observer is called after the lock is released, so it never runs under callbackLock_.
  if (ChannelObserver* observer = channelObserverPtr_.load()) observer->OnChannelStartSend(channelId_);
  return 0;
}

int32_t Channel::StopSend() {
  std::lock_guard<std::mutex> lock(callbackLock_);
  sending_ = false;
  return 0;
}

bool Channel::Sending() const {
  std::lock_guard<std::mutex> lock(callbackLock_);
  return sending_;
}

int32_t Channel::SetSendCodec(const CodecInst& codec) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  sendCodec_ = codec;
  // The payload type is mirrored into an atomic so SendPayloadType can be read without
  // callbackLock_.
  sendPayloadType_.store(codec.pltype);
  return 0;
}

int32_t Channel::GetSendCodec(CodecInst& codec) const {
  std::lock_guard<std::mutex> lock(callbackLock_);
  if (sendCodec_.pltype < 0) return -1;
  codec = sendCodec_;
  return 0;
}

int32_t Channel::SetRecPayloadType(const CodecInst& codec) {
  // This adds to or overwrites the channel count of codec.pltype in the module's receive table.
  if (acm_->RegisterReceiveCodec(codec) != 0) {
    if (engineStatistics_) {
      engineStatistics_->SetLastError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError,
                                      "SetRecPayloadType() ACM registration failed - 1");
    }
    return -1;
  }
  return 0;
}

int32_t Channel::RegisterExternalTransport(Transport& transport) {
  std::lock_guard<std::mutex> lock(transportLock_);
  // Only one transport at a time: a second registration is refused until
  // DeRegisterExternalTransport clears the first.
  if (transport_ != nullptr) {
    if (engineStatistics_) {
      engineStatistics_->SetLastError(VE_INVALID_OPERATION, kTraceError,
                                      "RegisterExternalTransport() external transport already enabled");
    }
    return -1;
  }
  transport_ = &transport;
  return 0;
}

int32_t Channel::DeRegisterExternalTransport() {
  // Waits for a send in progress on the sender thread.
  std::lock_guard<std::mutex> lock(transportLock_);
  transport_ = nullptr;
  return 0;
}

bool Channel::ExternalTransport() const {
  std::lock_guard<std::mutex> lock(transportLock_);
  return transport_ != nullptr;
}

int32_t Channel::ReceivedRTPPacket(const uint8_t* data, size_t length) {
  RtpPacketView view;
  const RtpParseResult result =
      data ? ParseRtpPacket({data, length}, &view) : RtpParseResult::kTooShort;
  if (result != RtpParseResult::kOk) {
    // fetch_add returns the old value, so count is 1 for the first malformed packet.
    const uint64_t count = malformedPackets_.fetch_add(1) + 1;
    if (quvo::audio::IsLoggedOccurrence(count)) {
      Log(quvo::logging::Warning,
          "Channel::ReceivedRTPPacket() - Malformed RTP packet (" + std::string(RtpParseResultName(result)) + ", " +
              std::to_string(length) + " bytes) dropped on channel " + std::to_string(channelId_) + " (" +
              std::to_string(count) + " so far)",
          FILLOG);
    }
    if (engineStatistics_) engineStatistics_->SetLastError(VE_INVALID_PACKET);
    return -1;
  }
  // Packets are counted before playout is checked, so packets discarded while not playing still
  // appear as received.
  received_.OnPacket(view.header.ssrc, view.header.sequenceNumber);
  const int32_t taken = OnReceivedPayloadData(view.payload.data(), view.payload.size(), view.header);
  // Statistics are logged when the received count reaches a multiple of kStatisticsInterval (1000,
  // 2000, ...).
  if (received_.received() % kStatisticsInterval == 0) LogStatistics();
  return taken;
}

void Channel::LogStatistics() {
  ACMNetEQ* jitterBuffer = acm_ ? acm_->GetJitterBuffer() : nullptr;
  // A module without a jitter buffer, or one using the base GetStatistics, is logged with all
  // figures zero.
  const JitterBufferStatistics s = jitterBuffer ? jitterBuffer->GetStatistics() : JitterBufferStatistics{};
  auto n = [](uint64_t v) { return std::to_string(v); };
  Log(quvo::logging::Info,
      "Channel::LogStatistics() - Channel " + TrafficSummary() + "; jitter buffer: " + n(s.queuedPackets) + " packets queued, " + n(static_cast<uint64_t>(s.bufferedFrames)) +
          " frames buffered, " + n(s.packetsInserted) + " inserted, " + n(s.packetsDecoded) + " decoded, " +
          n(s.concealments) + " concealed, " + n(s.silenceSteps) + " silent, " + n(s.packetsDropped) +
          " dropped, " + n(s.badPackets) + " undecodable, " + n(s.framesDropped) + " frames dropped",
      FILLOG);
}

std::string Channel::TrafficSummary() const {
  auto n = [](uint64_t v) { return std::to_string(v); };
  return std::to_string(channelId_) + " sent " + n(packetsSent_.load()) + " RTP packets, received " +
         n(received_.received()) + " of " + n(received_.expected()) + " expected (" + n(received_.lost()) +
         " lost, " + n(malformedPackets_.load()) + " malformed)";
}

void Channel::LogCounters() const {
  auto n = [](uint64_t v) { return std::to_string(v); };
  std::string text = "Channel::~Channel() - Channel " + TrafficSummary();
  // The per-cause detail exists only for a QuvoJitterBuffer; any other jitter buffer gets just the
  // traffic summary.
  if (auto* jitterBuffer = dynamic_cast<quvo::audio::QuvoJitterBuffer*>(acm_ ? acm_->GetJitterBuffer() : nullptr)) {
    const auto played = jitterBuffer->GetCounters();
    const auto queued = jitterBuffer->packetBuffer().GetCounters();
    text += "; jitter buffer: " + n(played.decodedPackets) + " decoded, " + n(played.concealments) + " concealed, " +
            n(played.silenceSteps) + " silent steps, " + n(played.badPackets) + " undecodable, " +
            n(queued.late) + " late, " + n(queued.duplicates) + " duplicates, " +
            n(queued.droppedBySize + queued.droppedByFlush) + " dropped";
  }
  Log(quvo::logging::Info, text, FILLOG);
}

int32_t Channel::OnReceivedPayloadData(const uint8_t* payload, size_t length, const RTPHeader& header) {
  if (!playing_.load()) {
    // Every packet until playout starts would be one trace line: one is enough.
    if (!discardNoted_.exchange(true)) {
      WEBRTC_TRACE(kTraceStream, kTraceVoice, TraceId(instanceId_, channelId_),
                   "received packet is discarded since playing is not activated");
    }
    // Discarding while not playing is not treated as an error.
    return 0;
  }
  WebRtcRTPHeader rtpInfo;
  rtpInfo.header = header;
  if (acm_->IncomingPacket(payload, static_cast<int32_t>(length), rtpInfo) != 0) {
    // The module logs why (once per refused payload type, or per oversize
    // payload); the last error is all that is added here.
    if (engineStatistics_) engineStatistics_->SetLastError(VE_AUDIO_CODING_MODULE_ERROR);
    return -1;
  }
  return 0;
}

int32_t Channel::SetLocalSSRC(uint32_t ssrc) {
  ssrc_.store(ssrc);
  return 0;
}

int32_t Channel::SetChannelOutputVolumeScaling(float scaling) {
  outputGain_.store(scaling);
  return 0;
}

int32_t Channel::SetNetEQPlayoutMode(NetEqModes mode) {
  // Only the default mode is accepted; asking for it again succeeds without any effect.
  if (mode == kNetEqDefault) return 0;
  if (engineStatistics_) {
    engineStatistics_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError,
                                    "SetNetEQPlayoutMode() the jitter buffer has the default mode only");
  }
  return -1;
}

bool Channel::PullDecodedAudio(int16_t* out, int frames) {
  ACMNetEQ* jitterBuffer = acm_ ? acm_->GetJitterBuffer() : nullptr;
  if (jitterBuffer == nullptr) {
    // A module without the program's jitter buffer has nothing to give.
    if (out && frames > 0) std::memset(out, 0, static_cast<size_t>(frames) * 2 * sizeof(int16_t));
    return false;
  }
  return jitterBuffer->RecOut(out, frames);
}

int Channel::SendData(uint8_t payloadType, uint32_t timestamp, const uint8_t* payload, size_t length) {
  RTPHeader header;
  header.payloadType = payloadType;
  header.markerBit = markNextPacket_.exchange(false);
  // The sequence number is 16 bits, so after 65535 the next packet is numbered 0.
  header.sequenceNumber = sequenceNumber_++;
  header.timestamp = timestamp + timestampOffset_;  // modulo 2^32
  header.ssrc = ssrc_.load();
  const size_t packetLength = WriteRtpPacket(header, {payload, length}, packet_);
  // A packet length of 0 means the header and payload could not be written into packet_.
  if (packetLength == 0) {
    if (engineStatistics_) {
      engineStatistics_->SetLastError(VE_RTP_RTCP_MODULE_ERROR, kTraceWarning,
                                      "Channel::SendData() failed to send data to RTP/RTCP module");
    }
    return -1;
  }
  // The lock stays held through SendPacket, so DeRegisterExternalTransport waits for this send to
  // finish.
  std::lock_guard<std::mutex> lock(transportLock_);
  // Before the transport is connected (or after it went) packets are
  // refused; that is not an error of the channel.
  if (transport_ == nullptr || transport_->SendPacket(channelId_, packet_, packetLength) < 0) return -1;
  // Only packets the transport accepted are counted as sent.
  packetsSent_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace webrtc::voe
