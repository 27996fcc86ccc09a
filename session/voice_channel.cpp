/*
 * Implements the channel between one media channel and the session's DTLS-SRTP transport. Received
 * packets are counted and handed to the media channel. Packets the media channel sends go out
 * through the transport under a shared lock, which SetTransport takes exclusively to swap or
 * detach it. VoiceChannel adds audio setup from a negotiated pair of local and remote contents.
 */
#include "session/voice_channel.h"

#include <mutex>

#include "kit/dtls_srtp_transport.h"

namespace cricket {

BaseChannel::BaseChannel(talk_base::Thread* workerThread, MediaEngineInterface* engine, MediaChannel* mediaChannel,
                         BaseSession* session, const std::string& contentName, bool rtcp)
    : worker_thread_(workerThread),
      media_engine_(engine),
      media_channel_(mediaChannel),
      session_(session),
      content_name_(contentName),
      rtcp_(rtcp) {}

// Detaching takes the exclusive lock, so it waits for any send in progress before the channel goes
// away.
BaseChannel::~BaseChannel() {
  SetTransport(nullptr);
  if (media_channel_) media_channel_->SetInterface(nullptr);
}

// For example, a channel built with a null media channel reports -1.
int BaseChannel::GetChannelId() { return media_channel_ ? media_channel_->GetChannelId() : -1; }

// Registers this object as the media channel's network; without a media channel Init fails and
// nothing is registered.
bool BaseChannel::Init() {
  if (!media_channel_) return false;
  media_channel_->SetInterface(this);
  return true;
}

void BaseChannel::SetTransport(DtlsSrtpTransport* transport) {
  // The exclusive lock waits until every SendPacket/SendRtcp holding the shared lock has finished.
  std::unique_lock<std::shared_mutex> lock(transportLock_);
  transport_ = transport;
}

void BaseChannel::OnRtpPacket(const uint8_t* data, size_t length) {
  // Relaxed order is enough: the counters are only read for statistics and order no other data.
  packetsReceived_.fetch_add(1, std::memory_order_relaxed);
  bytesReceived_.fetch_add(length, std::memory_order_relaxed);
  media_channel_->OnPacketReceived(data, length);
}

void BaseChannel::OnRtcpPacket(const uint8_t* data, size_t length) { media_channel_->OnRtcpReceived(data, length); }

// Only packets the transport accepted are counted; with no transport the send fails uncounted.
bool BaseChannel::SendPacket(const uint8_t* data, size_t length) {
  std::shared_lock<std::shared_mutex> lock(transportLock_);
  if (!transport_ || !transport_->SendRtp(data, length)) return false;
  packetsSent_.fetch_add(1, std::memory_order_relaxed);
  bytesSent_.fetch_add(length, std::memory_order_relaxed);
  return true;
}

bool BaseChannel::SendRtcp(const uint8_t* data, size_t length) {
  // Checked before locking: a channel made without RTCP refuses RTCP sends outright.
  if (!rtcp_) return false;
  std::shared_lock<std::shared_mutex> lock(transportLock_);
  return transport_ && transport_->SendRtcp(data, length);
}

VoiceChannel::VoiceChannel(talk_base::Thread* workerThread, MediaEngineInterface* engine,
                           VoiceMediaChannel* mediaChannel, BaseSession* session, const std::string& contentName,
                           bool rtcp)
    : BaseChannel(workerThread, engine, mediaChannel, session, contentName, rtcp) {}

VoiceChannel::~VoiceChannel() {
  // The network sender's thread calls SendPacket through the media channel's
  // network pointer, a virtual call on this object. It is cleared here, while
  // the object is still whole: once ~BaseChannel starts, the object's dynamic
  // type is already changing under such a call.
  if (MediaChannel* channel = media_channel()) channel->SetInterface(nullptr);
}

bool VoiceChannel::ApplyContents(const MediaContent& local, const MediaContent& remote) {
  VoiceMediaChannel* channel = voice_media_channel();
  // We receive with our own codecs and send with the peer's.
  if (!channel->SetRecvCodecs(local.codecs)) return false;
  if (!channel->SetSendCodecs(remote.codecs)) return false;
  // Only the first local SSRC is used for sending.
  if (!local.ssrcs.empty()) channel->SetSendSsrc(local.ssrcs[0]);
  // Example: local sendrecv with remote recvonly gives send true and playout true; local recvonly
  // gives playout true but send false whatever the peer says.
  bool send = (local.direction == MediaDirection::kSendRecv || local.direction == MediaDirection::kSendOnly) &&
              (remote.direction == MediaDirection::kSendRecv || remote.direction == MediaDirection::kRecvOnly);
  bool playout = (local.direction == MediaDirection::kSendRecv || local.direction == MediaDirection::kRecvOnly);
  channel->SetPlayout(playout);
  channel->SetSend(send);
  return true;
}

}  // namespace cricket
