// Costs per 10 ms block of the network audio path: one Opus encode with its
// fan-out to 1, 4 and 16 channels (each packetising RTP with the kit's
// writer), and the render side's RecOut for 8 peers.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <memory>
#include <vector>

#include "audio_engine/direct_audio_sender.h"
#include "audio_engine/quvo_jitter_buffer.h"
#include "kit/rtp_packet.h"
#include "tests/audio_engine/netaudio_test_util.h"

namespace {

using quvo::audio::DirectAudioSender;
using quvo::audio::QuvoJitterBuffer;
using quvo::audio::SendChannel;
using quvo::audio::SendChannelRegistry;

using quvo::audio::test::EncodeTonePackets;
using quvo::audio::test::kFrames;
using quvo::audio::test::Tone;

// Packetises into a buffer the way a channel's RTP module would, without
// the socket.
class PacketisingChannel : public SendChannel {
 public:
  explicit PacketisingChannel(int id) : id_(id) {}
  int ChannelId() const override { return id_; }
  bool Sending() const override { return true; }
  bool InputIsOnHold() const override { return false; }
  int SendPayloadType() const override { return 111; }
  int SendData(uint8_t payloadType, uint32_t timestamp, const uint8_t* payload, size_t length) override {
    webrtc::RTPHeader header;
    header.payloadType = payloadType;
    header.sequenceNumber = seq_++;
    header.timestamp = timestamp;
    header.ssrc = 1000u + id_;
    benchmark::DoNotOptimize(webrtc::WriteRtpPacket(header, {payload, length}, buffer_));
    return 0;
  }

 private:
  int id_;
  uint16_t seq_ = 0;
  uint8_t buffer_[webrtc::kRtpMaxPacketSize];
};

class Registry : public SendChannelRegistry {
 public:
  explicit Registry(int count) {
    for (int i = 0; i < count; ++i) channels_.push_back(std::make_unique<PacketisingChannel>(i));
  }
  void ForEachChannel(Visitor& visitor) override {
    for (auto& channel : channels_) visitor.Visit(*channel);
  }

 private:
  std::vector<std::unique_ptr<PacketisingChannel>> channels_;
};

// One iteration = one 10 ms block: the capture thread's push, one encode,
// and the packet handed to every channel.
void BM_EncodeAndFanOut(benchmark::State& state) {
  Registry registry(static_cast<int>(state.range(0)));
  DirectAudioSender sender(&registry, DirectAudioSender::kFirstTimestamp, /*ownThread=*/false);
  sender.RefreshSendingState();
  std::vector<std::vector<int16_t>> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(Tone(static_cast<long>(i) * kFrames, kFrames));
  size_t next = 0;
  for (auto _ : state) {
    sender.Push(blocks[next].data(), kFrames);
    benchmark::DoNotOptimize(sender.ProcessPending());
    next = (next + 1) % blocks.size();
  }
  state.counters["channels"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_EncodeAndFanOut)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);


// One iteration = one 10 ms render block for 8 peers: each peer's jitter
// buffer decodes the packet that arrived for it (the arrival, on the worker
// thread, is not timed).
void BM_RecOutEightPeers(benchmark::State& state) {
  constexpr int kPeers = 8;
  const auto packets = EncodeTonePackets(200);
  std::vector<std::unique_ptr<QuvoJitterBuffer>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<QuvoJitterBuffer>());
  std::vector<int16_t> out(kFrames * 2);
  std::vector<uint8_t> doubled;
  uint16_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& packet = packets[seq % packets.size()];
    doubled.assign(packet.begin(), packet.end());
    doubled.insert(doubled.end(), packet.begin(), packet.end());
    webrtc::WebRtcRTPHeader header;
    header.header.sequenceNumber = seq++;
    for (auto& peer : peers) peer->RecIn(doubled.data(), static_cast<int32_t>(doubled.size()), header, 0);
    state.ResumeTiming();
    for (auto& peer : peers) peer->RecOut(out.data(), kFrames);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RecOutEightPeers)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Nothing arrives for 8 peers: ten concealment steps each, then silence
// (what a session with silent or gone peers costs).
void BM_RecOutEightPeersNothingArriving(benchmark::State& state) {
  std::vector<std::unique_ptr<QuvoJitterBuffer>> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<QuvoJitterBuffer>());
  std::vector<int16_t> out(kFrames * 2);
  for (auto _ : state) {
    for (auto& peer : peers) peer->RecOut(out.data(), kFrames);
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    for (auto& peer : peers) peer->ServiceWorkerSide();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecOutEightPeersNothingArriving)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
