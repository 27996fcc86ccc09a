// The voice channel: RTP out of the network sender's frames, RTP in to the
// jitter buffer only while it plays, malformed packets dropped and logged.
#include "audio_engine/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine/quvo_jitter_buffer.h"
#include "audio_engine/voe_channel_manager.h"
#include "audio_engine/voe_config.h"
#include "audio_engine/voe_network.h"
#include "audio_engine/voe_statistics.h"
#include "audio_test_util.h"
#include "netaudio_test_util.h"
#include "voice_engine_test_util.h"

namespace quvo::audio::test {
namespace {

class CapturingTransport : public webrtc::Transport {
 public:
  int SendPacket(int, const void* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* bytes = static_cast<const uint8_t*>(data);
    packets.emplace_back(bytes, bytes + length);
    return static_cast<int>(length);
  }
  int SendRTCPPacket(int, const void*, size_t) override { return -1; }
  std::vector<std::vector<uint8_t>> packets;

 private:
  std::mutex mutex_;
};

struct ChannelFixture {
  ChannelFixture() : channel(3, 0, webrtc::AudioCodingModule::Create(3)) {
    channel.SetEngineInformation(statistics, nullptr);
    EXPECT_EQ(channel.Init(), 0);
  }
  QuvoJitterBuffer& jitterBuffer() {
    return *dynamic_cast<QuvoJitterBuffer*>(channel.audio_coding()->GetJitterBuffer());
  }
  webrtc::voe::Statistics statistics{0};
  webrtc::voe::Channel channel;
};

std::vector<uint8_t> RtpPacket(uint8_t pt, uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload,
                               uint32_t ssrc = 0xabcdef) {
  webrtc::RTPHeader h;
  h.payloadType = pt;
  h.sequenceNumber = seq;
  h.timestamp = ts;
  h.ssrc = ssrc;
  return webrtc::BuildRtpPacket(h, payload);
}

TEST(ChannelTest, PacketisesTheSendersFramesForItsPeer) {
  ChannelFixture f;
  CapturingTransport transport;
  ASSERT_EQ(f.channel.RegisterExternalTransport(transport), 0);
  EXPECT_EQ(f.channel.RegisterExternalTransport(transport), -1) << "one transport at a time";
  EXPECT_EQ(f.channel.SendPayloadType(), -1);
  ASSERT_EQ(f.channel.SetSendCodec(OpusSendCodec(96)), 0);
  EXPECT_EQ(f.channel.SendPayloadType(), 96);
  f.channel.SetLocalSSRC(0x11223344);
  ASSERT_EQ(f.channel.StartSend(), 0);

  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(f.channel.SendData(96, 0xfffffe00u + 480u * i, payload.data(), 5), 0);
  ASSERT_EQ(transport.packets.size(), 3u);
  std::vector<webrtc::RtpPacketView> views(3);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(webrtc::ParseRtpPacket(transport.packets[i], &views[i]), webrtc::RtpParseResult::kOk);
    EXPECT_EQ(views[i].header.payloadType, 96);
    EXPECT_EQ(views[i].header.ssrc, 0x11223344u);
    EXPECT_EQ(views[i].header.markerBit, i == 0) << "the first packet after a start is marked";
    EXPECT_EQ(std::vector<uint8_t>(views[i].payload.begin(), views[i].payload.end()), payload);
  }
  // Consecutive sequence numbers and timestamps 480 apart across the wrap,
  // from a random start and offset.
  EXPECT_EQ(static_cast<uint16_t>(views[1].header.sequenceNumber - views[0].header.sequenceNumber), 1);
  EXPECT_EQ(static_cast<uint16_t>(views[2].header.sequenceNumber - views[1].header.sequenceNumber), 1);
  EXPECT_EQ(views[1].header.timestamp - views[0].header.timestamp, 480u);
  EXPECT_EQ(views[2].header.timestamp - views[1].header.timestamp, 480u);
  EXPECT_EQ(f.channel.PacketsSent(), 3u);

  webrtc::voe::Channel other(4, 0, webrtc::AudioCodingModule::Create(4));
  EXPECT_NE(other.LocalSSRC(), f.channel.LocalSSRC()) << "each channel draws its own SSRC";

  // After the transport is gone nothing is sent through it.
  ASSERT_EQ(f.channel.DeRegisterExternalTransport(), 0);
  EXPECT_EQ(f.channel.SendData(96, 0, payload.data(), 5), -1);
  EXPECT_EQ(transport.packets.size(), 3u);
}

// The first sequence number is random below 2^15, as browsers draw it: the
// stream then does not wrap within its first 2^15 packets, so a receiver
// whose keys came after our first packets still takes the first packet
// that reaches it with the rollover counter we protected it with.
TEST(ChannelTest, DrawsItsFirstSequenceNumberBelowHalfTheSpace) {
  const std::vector<uint8_t> payload = {1, 2, 3};
  std::set<uint16_t> firsts;
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE("channel " + std::to_string(i));
    webrtc::voe::Channel channel(i, 0, webrtc::AudioCodingModule::Create(i));
    CapturingTransport transport;
    ASSERT_EQ(channel.RegisterExternalTransport(transport), 0);
    ASSERT_EQ(channel.SetSendCodec(OpusSendCodec(111)), 0);
    ASSERT_EQ(channel.StartSend(), 0);
    ASSERT_EQ(channel.SendData(111, 0, payload.data(), payload.size()), 0);
    webrtc::RtpPacketView view;
    ASSERT_EQ(webrtc::ParseRtpPacket(transport.packets.at(0), &view), webrtc::RtpParseResult::kOk);
    EXPECT_LT(view.header.sequenceNumber, 0x8000);
    firsts.insert(view.header.sequenceNumber);
  }
  EXPECT_GT(firsts.size(), 32u) << "drawn at random";
}

TEST(ChannelTest, ReceivedAudioReachesTheJitterBufferOnlyWhilePlaying) {
  LogCapture log;
  ChannelFixture f;
  // Our description offered Opus as 111; the database registered 120.
  ASSERT_EQ(f.channel.SetRecPayloadType(OpusSendCodec(111)), 0);
  const auto packets = EncodeTonePackets(60);
  uint16_t seq = 1000;
  for (int i = 0; i < 10; ++i, ++seq) {
    const auto rtp = RtpPacket(111, seq, seq * 480u, packets[i]);
    EXPECT_EQ(f.channel.ReceivedRTPPacket(rtp.data(), rtp.size()), 0);
  }
  std::vector<int16_t> block(kFrames * 2);
  for (int i = 0; i < 12; ++i) f.channel.PullDecodedAudio(block.data(), kFrames);
  EXPECT_EQ(f.jitterBuffer().GetCounters().decodedPackets, 0u) << "dropped while not playing";
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(log.Count("received packet is discarded since playing is not activated"), 1u) << "noted once";

  // Malformed packets: dropped with a record each, nothing else happens.
  std::vector<std::vector<uint8_t>> malformed = {{}, {0x80, 111, 0}, RtpPacket(111, 1, 1, {9, 9})};
  malformed.back()[0] = 0x40;  // version 1
  auto csrcs = RtpPacket(111, 2, 2, {});
  csrcs[0] |= 0x0f;  // fifteen CSRCs announced, none there
  malformed.push_back(csrcs);
  for (const auto& bad : malformed) EXPECT_EQ(f.channel.ReceivedRTPPacket(bad.data(), bad.size()), -1);
  EXPECT_EQ(f.channel.MalformedPackets(), malformed.size());
  EXPECT_EQ(log.Count("Channel::ReceivedRTPPacket() - Malformed RTP packet"), malformed.size());
  EXPECT_EQ(log.Count("(shorter than an RTP header,"), 2u);
  EXPECT_EQ(log.Count("(not RTP version 2, 14 bytes)"), 1u);
  EXPECT_EQ(log.Count("(CSRC list runs past the end"), 1u);

  ASSERT_EQ(f.channel.StartPlayout(), 0);
  std::vector<int16_t> heard;
  for (int i = 10; i < 60; ++i, ++seq) {
    const auto rtp = RtpPacket(111, seq, seq * 480u, packets[i]);
    ASSERT_EQ(f.channel.ReceivedRTPPacket(rtp.data(), rtp.size()), 0);
    f.channel.PullDecodedAudio(block.data(), kFrames);
    if (i >= 30) heard.insert(heard.end(), block.begin(), block.end());
  }
  EXPECT_GE(f.jitterBuffer().GetCounters().decodedPackets, 45u);
  EXPECT_GT(mixer::test::ToneAmplitude(heard, kLeftHz, 0), kAmplitude / 2);
  EXPECT_GT(mixer::test::ToneAmplitude(heard, kRightHz, 1), kAmplitude / 2);
  // An unregistered payload type does not reach it.
  const auto stranger = RtpPacket(8, seq, seq * 480u, packets[0]);
  EXPECT_EQ(f.channel.ReceivedRTPPacket(stranger.data(), stranger.size()), -1);
}

// While a channel receives, every thousandth packet brings a record of what
// it received and what its jitter buffer played, concealed and holds.
TEST(ChannelTest, LogsItsStatisticsEveryThousandPackets) {
  LogCapture log(quvo::logging::Info);
  const uint16_t steps = webrtc::voe::Channel::kStatisticsInterval + 3;
  const auto packets = EncodeTonePackets(steps);
  std::vector<int16_t> block(kFrames * 2);
  ChannelFixture f;
  ASSERT_EQ(f.channel.SetRecPayloadType(OpusSendCodec(111)), 0);
  ASSERT_EQ(f.channel.StartPlayout(), 0);
  // 10 ms steps; packets 20 to 22 never arrive and are concealed.
  for (uint16_t seq = 0; seq < steps; ++seq) {
    if (seq < 20 || seq > 22) {
      const auto rtp = RtpPacket(111, seq, seq * 480u, packets[seq]);
      ASSERT_EQ(f.channel.ReceivedRTPPacket(rtp.data(), rtp.size()), 0);
    }
    EXPECT_EQ(log.Count("Channel::LogStatistics()"), seq + 1u < steps ? 0u : 1u);
    f.channel.PullDecodedAudio(block.data(), kFrames);
  }
  EXPECT_EQ(log.Count("Channel::LogStatistics() - Channel 3 sent 0 RTP packets, received 1000 of 1003 expected "
                      "(3 lost, 0 malformed); jitter buffer: 1 packets queued, "),
            1u);
  EXPECT_EQ(log.Count(" frames buffered, 1000 inserted, 999 decoded, 3 concealed, 0 silent, 0 dropped, 0 undecodable"),
            1u);
}

// When a peer goes, its channel's log line tells what the network lost of
// the peer's stream and what the jitter buffer made of what came.
TEST(ChannelTest, TheEndLogsWhatWasSentReceivedLostAndPlayed) {
  LogCapture log;
  {
    ChannelFixture f;
    CapturingTransport transport;
    ASSERT_EQ(f.channel.SetRecPayloadType(OpusSendCodec(111)), 0);
    ASSERT_EQ(f.channel.RegisterExternalTransport(transport), 0);
    ASSERT_EQ(f.channel.SetSendCodec(OpusSendCodec(111)), 0);
    ASSERT_EQ(f.channel.StartSend(), 0);
    ASSERT_EQ(f.channel.StartPlayout(), 0);
    const std::vector<uint8_t> payload = {1, 2, 3};
    for (int i = 0; i < 2; ++i) f.channel.SendData(111, 480u * i, payload.data(), payload.size());
    // 65534 to 3 across the wrap, with 65535 and 2 lost; one packet twice.
    const auto packets = EncodeTonePackets(6);
    int i = 0;
    for (uint16_t seq : {65534, 0, 1, 1, 3}) {
      const auto rtp = RtpPacket(111, seq, seq * 480u, packets[i++]);
      f.channel.ReceivedRTPPacket(rtp.data(), rtp.size());
    }
    const uint8_t bad[] = {0x80};
    f.channel.ReceivedRTPPacket(bad, sizeof(bad));
    std::vector<int16_t> block(kFrames * 2);
    for (int pull = 0; pull < 6; ++pull) f.channel.PullDecodedAudio(block.data(), kFrames);
  }
  ASSERT_EQ(log.Count("Channel::~Channel() - Channel 3 sent 2 RTP packets, received 5 of 6 expected (1 lost, 1 "
                      "malformed); jitter buffer: "),
            1u);
  EXPECT_EQ(log.Count(" decoded, "), 1u);
  EXPECT_EQ(log.Count(" 1 duplicates, "), 1u);
}

// A peer that restarts its stream comes back under a new SSRC with a fresh
// random first sequence number, here 50 behind the last one played: it is
// heard at once, and the receive counters start again with it.
TEST(ChannelTest, ARestartedStreamIsHeardAtOnce) {
  LogCapture log(quvo::logging::Info);
  auto fixture = std::make_unique<ChannelFixture>();
  ChannelFixture& f = *fixture;
  ASSERT_EQ(f.channel.SetRecPayloadType(OpusSendCodec(111)), 0);
  ASSERT_EQ(f.channel.StartPlayout(), 0);
  const auto packets = EncodeTonePackets(80);
  std::vector<int16_t> block(kFrames * 2);
  uint16_t seq = 3000;
  for (int i = 0; i < 30; ++i, ++seq) {
    const auto rtp = RtpPacket(111, seq, seq * 480u, packets[i], 0x1111);
    ASSERT_EQ(f.channel.ReceivedRTPPacket(rtp.data(), rtp.size()), 0);
    f.channel.PullDecodedAudio(block.data(), kFrames);
  }
  const uint64_t decodedBefore = f.jitterBuffer().GetCounters().decodedPackets;
  seq = static_cast<uint16_t>(seq - 50);
  std::vector<int16_t> heard;
  for (int i = 30; i < 80; ++i, ++seq) {
    const auto rtp = RtpPacket(111, seq, 7777u + seq * 480u, packets[i], 0x2222);
    ASSERT_EQ(f.channel.ReceivedRTPPacket(rtp.data(), rtp.size()), 0);
    f.channel.PullDecodedAudio(block.data(), kFrames);
    if (i >= 35 && i < 45) heard.insert(heard.end(), block.begin(), block.end());
  }
  EXPECT_GE(f.jitterBuffer().GetCounters().decodedPackets - decodedBefore, 48u);
  EXPECT_EQ(f.jitterBuffer().packetBuffer().GetCounters().late, 0u);
  EXPECT_GT(mixer::test::ToneAmplitude(heard, kLeftHz, 0), kAmplitude / 2) << "heard within 50 ms";
  fixture.reset();
  EXPECT_EQ(log.Count("Channel 3 sent 0 RTP packets, received 80 of 80 expected (0 lost, 0 malformed)"), 1u);
}

// A peer sending what cannot be played (payload types nobody negotiated,
// alternating; payloads that do not decode) writes the first few records
// and then one in every thousand, each with its count: the capped log
// keeps the history a log report needs.
TEST(ChannelTest, AMisbehavingPeerWritesABoundedNumberOfRecords) {
  LogCapture log;
  ChannelFixture f;
  ASSERT_EQ(f.channel.SetRecPayloadType(OpusSendCodec(111)), 0);
  ASSERT_EQ(f.channel.StartPlayout(), 0);
  const std::vector<uint8_t> payload = {0xFF, 0x00};  // does not decode
  std::vector<int16_t> block(kFrames * 2);
  for (uint16_t seq = 0; seq < 2000; ++seq) {
    const auto stranger = RtpPacket(seq % 2 ? 8 : 9, seq, seq * 480u, payload);
    EXPECT_EQ(f.channel.ReceivedRTPPacket(stranger.data(), stranger.size()), -1);
  }
  for (uint16_t seq = 0; seq < 2000; ++seq) {
    const auto rtp = RtpPacket(111, seq, seq * 480u, payload);
    ASSERT_EQ(f.channel.ReceivedRTPPacket(rtp.data(), rtp.size()), 0);
    f.channel.PullDecodedAudio(block.data(), kFrames);
  }
  EXPECT_EQ(log.Count("is not registered for receiving"), 12u);
  EXPECT_EQ(log.Count("packets dropped (2000 so far)"), 1u);
  EXPECT_GE(f.jitterBuffer().GetCounters().badPackets, 1990u);
  EXPECT_GE(log.Count("could not be decoded"), 11u);
  EXPECT_LE(log.Count("could not be decoded"), 12u);
}

// The network sender visits the channels on its own thread: a channel that
// is deleted meanwhile leaves the registry at once but lives until the
// visit ends, and is destroyed on the deleting thread, not the sender's.
TEST(ChannelManagerTest, AVisitedChannelLivesUntilTheVisitEnds) {
  struct Observer : webrtc::ChannelObserver {
    void OnChannelInitialized(int) override {}
    void OnChannelStartSend(int) override {}
    void OnChannelDeleted(int) override {
      deletedOn = std::this_thread::get_id();
      deleted.store(true);
    }
    std::atomic<bool> deleted{false};
    std::thread::id deletedOn;
  } observer;
  struct Blocking : SendChannelRegistry::Visitor {
    void Visit(SendChannel& channel) override {
      visited = channel.ChannelId();
      inside.store(true);
      while (!release.load()) std::this_thread::yield();
      EXPECT_FALSE(channel.Sending()) << "still a whole channel";
    }
    std::atomic<bool> inside{false}, release{false};
    int visited = -1;
  } visitor;

  webrtc::voe::Statistics statistics(0);
  webrtc::voe::ChannelManager manager(0);
  webrtc::Config config;
  const int id = [&] {
    auto channel = manager.CreateChannel(config);
    channel->SetEngineInformation(statistics, &observer);
    return channel->ChannelId();
  }();
  std::thread sender([&] { manager.ForEachChannel(visitor); });
  ASSERT_TRUE(bm::test::WaitFor([&] { return visitor.inside.load(); }));
  std::atomic<bool> returned{false};
  std::thread::id deleterId;
  std::thread deleter([&] {
    deleterId = std::this_thread::get_id();
    EXPECT_TRUE(manager.DestroyChannel(id));
    returned.store(true);
  });
  ASSERT_TRUE(bm::test::WaitFor([&] { return manager.NumOfChannels() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(observer.deleted.load());
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(manager.GetChannel(id), nullptr);
  visitor.release.store(true);
  sender.join();
  deleter.join();
  EXPECT_EQ(visitor.visited, id);
  EXPECT_TRUE(observer.deleted.load());
  EXPECT_EQ(observer.deletedOn, deleterId);
  EXPECT_FALSE(manager.DestroyChannel(id));
}

// A channel is built outside the registry's lock, which the network sender
// takes every 10 ms: a slow construction never holds up a visit.
TEST(ChannelManagerTest, AChannelIsBuiltWithoutHoldingUpTheSender) {
  struct SlowModuleFactory : webrtc::AudioCodingModuleFactory {
    std::unique_ptr<webrtc::AudioCodingModule> Create(int id) const override {
      building->store(true);
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return webrtc::AudioCodingModule::Create(id);
    }
    std::atomic<bool>* building;
    std::atomic<bool>* release;
  };
  struct Counting : SendChannelRegistry::Visitor {
    void Visit(SendChannel&) override { ++visits; }
    int visits = 0;
  } visitor;
  std::atomic<bool> building{false}, release{false}, created{false};
  webrtc::voe::ChannelManager manager(0);
  webrtc::Config plain;
  ASSERT_NE(manager.CreateChannel(plain), nullptr);
  webrtc::Config slow;
  auto* factory = new SlowModuleFactory;
  factory->building = &building;
  factory->release = &release;
  slow.Set<webrtc::AudioCodingModuleFactory>(factory);
  std::thread creator([&] {
    EXPECT_NE(manager.CreateChannel(slow), nullptr);
    created.store(true);
  });
  ASSERT_TRUE(bm::test::WaitFor([&] { return building.load(); }));
  std::atomic<bool> visited{false};
  std::thread sender([&] {
    manager.ForEachChannel(visitor);
    visited.store(true);
  });
  const bool visitedWhileBuilding = bm::test::WaitFor([&] { return visited.load(); });
  release.store(true);
  sender.join();
  creator.join();
  EXPECT_TRUE(visitedWhileBuilding) << "the visit waited for the construction";
  EXPECT_EQ(visitor.visits, 1) << "only whole channels are visited";
  EXPECT_EQ(manager.NumOfChannels(), 2u);
}

// Deleting a channel that another holder still has waits asleep, not in a
// spin: the deleting thread uses next to no processor time meanwhile.
TEST(ChannelManagerTest, DeletingAHeldChannelWaitsAsleep) {
  webrtc::voe::ChannelManager manager(0);
  webrtc::Config config;
  auto held = manager.CreateChannel(config);
  const int id = held->ChannelId();
  std::atomic<double> deleterCpuMs{-1};
  std::thread deleter([&] {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    EXPECT_TRUE(manager.DestroyChannel(id));
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    deleterCpuMs.store((end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6);
  });
  ASSERT_TRUE(bm::test::WaitFor([&] { return manager.NumOfChannels() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(deleterCpuMs.load(), 0) << "still waiting for the holder";
  held.reset();
  deleter.join();
  EXPECT_LT(deleterCpuMs.load(), 100.0) << "of 300 ms waiting";
}

}  // namespace
}  // namespace quvo::audio::test
