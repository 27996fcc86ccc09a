// CPU of one voice engine with 8 peer channels receiving and one send (the
// one encode of the network sender, packetised for all 8 peers), as a share
// of one core, on the tests' sound driver at 480-frame (10 ms) periods in
// real time. Every 10 ms a feeder thread hands each channel one real Opus
// packet, as the worker thread does with received RTP; the sound card's
// callback captures, mixes and decodes the 8 peers; the sender encodes.
// Printed: the whole process and each of its busy threads, in % of one core
// (CPU time per 10 ms of audio / 10 ms).
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio_device/audio_device_generic.h"
#include "bench/support/bench_figures.h"
#include "kit/rtp_packet.h"
#include "tests/audio_engine/netaudio_test_util.h"
#include "tests/audio_engine/voice_engine_test_util.h"

namespace {

using quvo::audio::test::TestEngine;

constexpr int kPeers = 8;
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kMeasured = std::chrono::seconds(10);

// Counts what a channel sends instead of putting it on a socket.
class CountingTransport : public webrtc::Transport {
 public:
  int SendPacket(int, const void*, size_t length) override {
    packets.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(length);
  }
  int SendRTCPPacket(int, const void*, size_t) override { return -1; }
  std::atomic<long> packets{0};
};

}  // namespace

int main() {
  bm::test::TestDriverConfig card;
  card.inputNames = {"In 1"};
  card.toneAmplitude = 0.3;
  card.recordFrames = 4800;
  TestEngine engine({card});
  if (engine.base()->Init() != 0) {
    std::fprintf(stderr, "voice_cpu_bench: the engine did not initialise\n");
    return 1;
  }
  webrtc::AudioDeviceGeneric* device = engine.base()->GetAudioDevice();
  if (device->GetAudioLayer() != webrtc::kWindowsAsio) {
    std::fprintf(stderr, "voice_cpu_bench: not on the tests' sound driver\n");
    return 1;
  }
  engine.mixer()->SetLocalMonitorVolume(0.0f);

  webrtc::Config config;
  std::vector<int> channels;
  std::vector<std::unique_ptr<CountingTransport>> transports;
  for (int i = 0; i < kPeers; ++i) {
    const int ch = engine.base()->CreateChannel(config);
    transports.push_back(std::make_unique<CountingTransport>());
    if (ch < 0 || engine.network()->RegisterExternalTransport(ch, *transports.back()) != 0 ||
        engine.codec()->SetRecPayloadType(ch, quvo::audio::test::OpusSendCodec(111)) != 0 ||
        engine.codec()->SetSendCodec(ch, quvo::audio::test::OpusSendCodec(111)) != 0 ||
        engine.base()->StartPlayout(ch) != 0 || engine.base()->StartSend(ch) != 0) {
      std::fprintf(stderr, "voice_cpu_bench: channel %d could not be set up\n", i);
      return 1;
    }
    channels.push_back(ch);
  }
  if (device->InitPlayout() != 0 || device->InitRecording() != 0 || device->StartPlayout() != 0 ||
      device->StartRecording() != 0) {
    std::fprintf(stderr, "voice_cpu_bench: the sound card did not start\n");
    return 1;
  }

  // Ten seconds of a real Opus stream per peer, looped.
  const auto packets = quvo::audio::test::EncodeTonePackets(1000);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    pthread_setname_np(pthread_self(), "Feeder");
    auto next = std::chrono::steady_clock::now();
    for (uint32_t n = 0; !stop.load(); ++n) {
      for (int i = 0; i < kPeers; ++i) {
        webrtc::RTPHeader header;
        header.payloadType = 111;
        header.sequenceNumber = static_cast<uint16_t>(n);
        header.timestamp = n * 480u;
        header.ssrc = 1000u + static_cast<uint32_t>(i);
        const auto rtp = webrtc::BuildRtpPacket(header, packets[n % packets.size()]);
        engine.network()->ReceivedRTPPacket(channels[i], rtp.data(), rtp.size());
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });

  std::this_thread::sleep_for(kWarmUp);
  const auto before = bm::bench::ThreadTimes();
  const auto start = std::chrono::steady_clock::now();
  const long sentBefore = transports[0]->packets.load();
  std::this_thread::sleep_for(kMeasured);
  const auto after = bm::bench::ThreadTimes();
  const double wallNs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                              .count());
  const long sent = transports[0]->packets.load() - sentBefore;
  stop.store(true);
  feeder.join();

  std::map<std::string, double> byName;
  double total = 0;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const double ns = static_cast<double>(t.ns - (it != before.end() ? it->second.ns : 0));
    total += ns;
    byName[t.name] += ns;
  }
  std::printf("voice engine, %d peers receiving, one send (%ld packets per peer in %.1f s):\n", kPeers, sent,
              wallNs / 1e9);
  std::printf("  whole process %.2f %% of one core per 10 ms\n", 100.0 * total / wallNs);
  for (const auto& [name, ns] : byName) {
    if (100.0 * ns / wallNs >= 0.05) std::printf("  %-16s %.2f %%\n", name.c_str(), 100.0 * ns / wallNs);
  }
  std::printf("  (TestDriver: the sound card's callback - capture, mixing, %d decodes; VoiceSender: one encode and "
              "%d RTP packets; Feeder: %d received packets into the jitter buffers)\n",
              kPeers, kPeers, kPeers);
  return 0;
}
