/*
 * A fake media engine and voice channel for tests, which send and receive RTP without real audio
 * devices. Each channel adds itself to a process-wide map under a mutex when built and removes
 * itself when destroyed, so tests can look up live channels by id through the static Channel and
 * ChannelCount. Received packets are parsed as RTP, and their payloads are stored and announced to
 * waiters. Send wraps payloads in RTP headers for the current network, and the tone thread feeds
 * Send every 10 ms. Static atomics count Init and Terminate calls and make creation or Init fail
 * on request.
 */
#include "test_media_engine.h"

#include <algorithm>
#include <cstring>

namespace bm::test {
namespace {

std::mutex g_registryMutex;
// A function-local static, so the map exists before any channel first registers; every access goes
// through g_registryMutex.
std::map<int, TestVoiceMediaChannel*>& Registry() {
  static std::map<int, TestVoiceMediaChannel*> registry;
  return registry;
}
// Ids start at 100 and are shared by all engines in the process, so two channels never share an
// id.
std::atomic<int> g_nextId{100};

}  // namespace

std::atomic<bool> TestMediaEngine::failCreate{false};
std::atomic<bool> TestMediaEngine::failInit{false};
std::atomic<talk_base::Thread*> TestMediaEngine::initThread{nullptr};
std::atomic<int> TestMediaEngine::initCount{0};
std::atomic<int> TestMediaEngine::terminateCount{0};

TestVoiceMediaChannel::TestVoiceMediaChannel(int id) : id_(id) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  Registry()[id_] = this;
}

TestVoiceMediaChannel::~TestVoiceMediaChannel() {
  // The tone thread calls Send on this object, so it is joined before the channel leaves the
  // registry and its members are destroyed.
  StopTone();
  std::lock_guard<std::mutex> lock(g_registryMutex);
  Registry().erase(id_);
}

void TestVoiceMediaChannel::SetInterface(NetworkInterface* network) {
  std::lock_guard<std::mutex> lock(mutex_);
  network_ = network;
}

void TestVoiceMediaChannel::OnPacketReceived(const uint8_t* data, size_t length) {
  webrtc::RtpPacketView view;
  // Packets that do not parse as RTP are dropped without being recorded, and parsing happens
  // before the lock is taken.
  if (webrtc::ParseRtpPacket({data, length}, &view) != webrtc::RtpParseResult::kOk) return;
  std::lock_guard<std::mutex> lock(mutex_);
  payloads_.emplace_back(view.payload.begin(), view.payload.end());
  received_.notify_all();
}

bool TestVoiceMediaChannel::SetSendCodecs(const std::vector<cricket::AudioCodec>& codecs) {
  for (auto& c : codecs) {
    if (strcasecmp(c.name.c_str(), "opus") == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      sendPayloadType_ = c.id;
      auto stereo = c.params.find("stereo");
      // Stereo only when the parameter is exactly "1": a missing parameter or "0" gives 1 channel.
      sendChannels_ = stereo != c.params.end() && stereo->second == "1" ? 2 : 1;
      return true;
    }
  }
  // No codec named opus (in any case) leaves the earlier payload type and channel count in place.
  return false;
}

bool TestVoiceMediaChannel::SetSendSsrc(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  ssrc_ = ssrc;
  return true;
}

bool TestVoiceMediaChannel::SetSend(bool send) {
  sending_.store(send);
  return true;
}

bool TestVoiceMediaChannel::Send(const std::vector<uint8_t>& payload) {
  // The lock is held through SendPacket, so a SetInterface that clears the network waits until the
  // send in progress ends.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!network_) return false;
  webrtc::RTPHeader header;
  header.payloadType = static_cast<uint8_t>(sendPayloadType_);
  header.sequenceNumber = seq_++;
  header.timestamp = timestamp_;
  // 480 ticks of the 48 kHz RTP clock are one 10 ms packet.
  timestamp_ += 480;
  header.ssrc = ssrc_;
  auto packet = webrtc::BuildRtpPacket(header, payload);
  return network_->SendPacket(packet.data(), packet.size());
}

void TestVoiceMediaChannel::StartTone() {
  // exchange turns a second StartTone into a no-op while the tone runs.
  if (toneRunning_.exchange(true)) return;
  toneThread_ = std::thread([this] {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (!encoder) return;
    std::vector<int16_t> pcm(480 * 2);
    std::vector<uint8_t> out(1500);
    double phase = 0;
    auto next = std::chrono::steady_clock::now();
    while (toneRunning_.load()) {
      for (size_t i = 0; i < 480; ++i) {
        int16_t v = static_cast<int16_t>(12000 * std::sin(phase));
        // Each step is 2π·440/48000 radians, so one 480-sample frame covers 4.4 cycles, and both
        // stereo sides get the same sample.
        phase += 2 * M_PI * 440 / 48000;
        pcm[2 * i] = pcm[2 * i + 1] = v;
      }
      int n = opus_encode(encoder, pcm.data(), 480, out.data(), static_cast<opus_int32>(out.size()));
      if (n > 0) Send(std::vector<uint8_t>(out.begin(), out.begin() + n));
      // Sleeping to an absolute deadline keeps the 10 ms pace even when encoding takes time.
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    opus_encoder_destroy(encoder);
  });
}

void TestVoiceMediaChannel::StopTone() {
  toneRunning_.store(false);
  if (toneThread_.joinable()) toneThread_.join();
}

std::vector<std::vector<uint8_t>> TestVoiceMediaChannel::ReceivedPayloads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return payloads_;
}

int TestVoiceMediaChannel::DecodedPeak() {
  auto payloads = ReceivedPayloads();
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  if (!decoder) return 0;
  // 5760 frames is 120 ms at 48 kHz, the longest Opus frame; a negative decode result makes the
  // inner loop skip that payload.
  std::vector<int16_t> pcm(5760 * 2);
  int peak = 0;
  for (auto& p : payloads) {
    int n = opus_decode(decoder, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 5760, 0);
    for (int i = 0; i < n * 2; ++i) peak = std::max(peak, std::abs(static_cast<int>(pcm[i])));
  }
  opus_decoder_destroy(decoder);
  return peak;
}

bool TestVoiceMediaChannel::WaitForPackets(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false when fewer than count payloads arrived before the timeout.
  return received_.wait_for(lock, timeout, [&] { return payloads_.size() >= count; });
}

TestMediaEngine::TestMediaEngine() {
  cricket::AudioCodec opus;
  opus.id = 111;
  opus.name = "opus";
  opus.clockrate = 48000;
  opus.channels = 2;
  opus.preference = 15;
  opus.params = {{"minptime", "5"}, {"maxptime", "60"}};
  codecs_.push_back(opus);
  extensions_.push_back({1, "urn:ietf:params:rtp-hdrext:ssrc-audio-level"});
}

bool TestMediaEngine::Init(talk_base::Thread*) {
  // Records the thread Init ran on, not the argument.
  initThread.store(talk_base::Thread::Current());
  ++initCount;
  return !failInit.load();
}

void TestMediaEngine::Terminate() { ++terminateCount; }

cricket::VoiceMediaChannel* TestMediaEngine::CreateChannel() {
  if (failCreate.load()) return nullptr;
  return new TestVoiceMediaChannel(g_nextId++);
}

size_t TestMediaEngine::ChannelCount() {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  return Registry().size();
}

TestVoiceMediaChannel* TestMediaEngine::Channel(int id) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  auto it = Registry().find(id);
  return it == Registry().end() ? nullptr : it->second;
}

}  // namespace bm::test
