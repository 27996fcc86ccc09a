// The whole network audio path on loopback: send mix -> DirectAudioSender ->
// RTP over UDP (127.0.0.1) -> bounds-checked parse -> audio coding module ->
// jitter buffer -> decoded tone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio_engine/acm_module_impl.h"
#include "audio_engine/direct_audio_sender.h"
#include "audio_engine/quvo_jitter_buffer.h"
#include "kit/rtp_packet.h"
#include "netaudio_test_util.h"

namespace quvo::audio {
namespace {

using test::kFrames;

class UdpSocket {
 public:
  // Binding with sin_port left at zero lets the kernel pick a free loopback port; getsockname then
  // reads that port back into addr so port() can report it to the sending channel.
  UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpSocket() { close(fd_); }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A voice channel whose packetiser writes RTP with the kit's writer and
// sends it to a loopback port.
class RtpUdpChannel : public SendChannel {
 public:
  // seq_ starts at firstSeq and goes up by one per SendData, wrapping as a uint16_t, so 65535 is
  // followed by 0.
  RtpUdpChannel(int id, uint16_t port, uint16_t firstSeq) : id_(id), seq_(firstSeq) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(port);
  }
  int ChannelId() const override { return id_; }
  bool Sending() const override { return true; }
  bool InputIsOnHold() const override { return false; }
  int SendPayloadType() const override { return 111; }
  // The kit's writer fills buffer_; a zero length means it could not write the packet, giving -1,
  // and 0 is returned only when sendto takes the whole datagram at once.
  int SendData(uint8_t payloadType, uint32_t timestamp, const uint8_t* payload, size_t length) override {
    webrtc::RTPHeader header;
    header.payloadType = payloadType;
    header.sequenceNumber = seq_++;
    header.timestamp = timestamp;
    // The SSRC follows from the id: channel 3 sends 0x5EED0003, which the test checks for each
    // packet.
    header.ssrc = 0x5EED0000u + id_;
    const size_t n = webrtc::WriteRtpPacket(header, {payload, length}, buffer_);
    if (n == 0) return -1;
    return sendto(socket_.fd(), buffer_, n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_)) ==
                   static_cast<ssize_t>(n)
               ? 0
               : -1;
  }

 private:
  int id_;
  uint16_t seq_;
  // Each channel sends from its own loopback socket, not the receiver's.
  UdpSocket socket_;
  sockaddr_in to_{};
  uint8_t buffer_[webrtc::kRtpMaxPacketSize];
};

class OneChannelRegistry : public SendChannelRegistry {
 public:
  explicit OneChannelRegistry(SendChannel* channel) : channel_(channel) {}
  // The one channel is visited with no lock, since only the sender walks this registry.
  void ForEachChannel(Visitor& visitor) override { visitor.Visit(*channel_); }

 private:
  SendChannel* channel_;
};

TEST(DirectAudioSenderLoopbackTest, ToneArrivesThroughRtpAndTheJitterBuffer) {
  UdpSocket receiver;
  // With 80 blocks from 65500 the sequence number passes 65535 at block 35 and goes on from 0.
  RtpUdpChannel channel(3, receiver.port(), 65500);  // crosses the sequence wrap
  OneChannelRegistry registry(&channel);
  DirectAudioSender sender(&registry);
  // The sender learns that a channel sends only at a refresh, so this must come before the first
  // Push.
  sender.RefreshSendingState();

  webrtc::acm1::AudioCodingModuleImpl acm(3);
  // Opus as 111 at 48000 Hz, 480 samples per packet, stereo, 64000 bps, the same payload type the
  // channel sends.
  ASSERT_EQ(acm.RegisterReceiveCodec(webrtc::MakeCodecInst(111, "opus", 48000, 480, 2, 64000)), 0);

  constexpr int kBlocks = 80;
  std::vector<int16_t> out(kFrames * 2);
  uint8_t datagram[2048];
  int settled = 0;
  for (int block = 0; block < kBlocks; ++block) {
    const std::vector<int16_t> pcm = test::Tone(static_cast<long>(block) * kFrames, kFrames);
    sender.Push(pcm.data(), kFrames);

    pollfd pfd{receiver.fd(), POLLIN, 0};
    // Each push of one block is expected to put exactly one datagram on the socket within five
    // seconds.
    ASSERT_EQ(poll(&pfd, 1, 5000), 1) << "block " << block;
    const ssize_t n = recv(receiver.fd(), datagram, sizeof(datagram), 0);
    ASSERT_GT(n, 0);
    webrtc::RtpPacketView view;
    ASSERT_EQ(webrtc::ParseRtpPacket({datagram, static_cast<size_t>(n)}, &view), webrtc::RtpParseResult::kOk);
    EXPECT_EQ(view.header.payloadType, 111);
    // The cast takes the sum modulo 2^16: block 36 gives 65536, expected as 0.
    EXPECT_EQ(view.header.sequenceNumber, static_cast<uint16_t>(65500 + block));
    EXPECT_EQ(view.header.timestamp, DirectAudioSender::kFirstTimestamp + 480u * block);
    EXPECT_EQ(view.header.ssrc, 0x5EED0003u);
    webrtc::WebRtcRTPHeader info;
    info.header = view.header;
    ASSERT_EQ(acm.IncomingPacket(view.payload.data(), static_cast<int32_t>(view.payload.size()), info), 0);

    // One pull per packet put in keeps the jitter buffer's level steady.
    acm.GetJitterBuffer()->RecOut(out.data(), kFrames);
    // The first ten blocks are not checked while decoding settles; the reference tone is shifted
    // back by kLookahead for the codec's delay.
    if (block >= 10) {
      EXPECT_GT(test::ToneSnrDb(out.data(), kFrames, static_cast<long>(block) * kFrames - test::kLookahead), 20.0)
          << "block " << block;
      ++settled;
    }
  }
  EXPECT_EQ(settled, kBlocks - 10);
  auto* jb = static_cast<QuvoJitterBuffer*>(acm.GetJitterBuffer());
  // Nothing is lost on loopback, so every packet is decoded and none is concealed.
  EXPECT_EQ(jb->GetCounters().decodedPackets, static_cast<uint64_t>(kBlocks));
  EXPECT_EQ(jb->GetCounters().concealments, 0u);
}

}  // namespace
}  // namespace quvo::audio
