#pragma once
// A media engine for tests: announces Opus (payload 111, 48000/2, minptime 5,
// maxptime 60) and makes voice media channels that send what the test gives
// them (or a 440 Hz Opus tone, 10 ms packets) and keep what they receive.
//
// Threads: the engine and its channels are driven by the channel manager on
// the worker thread; received packets arrive there. The test thread reads
// what was received and sends through Send/StartTone; the tone has a sender
// thread of its own. Every shared field is guarded by the channel's mutex.
#include <opus.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kit/rtp_packet.h"
#include "kit/thread.h"
#include "session/media_engine.h"

namespace bm::test {

class TestVoiceMediaChannel : public cricket::VoiceMediaChannel {
 public:
  explicit TestVoiceMediaChannel(int id);
  ~TestVoiceMediaChannel() override;

  int GetChannelId() override { return id_; }
  void SetInterface(NetworkInterface* network) override;
  void OnPacketReceived(const uint8_t* data, size_t length) override;
  bool SetSendCodecs(const std::vector<cricket::AudioCodec>& codecs) override;
  bool SetRecvCodecs(const std::vector<cricket::AudioCodec>&) override { return true; }
  bool SetSendSsrc(uint32_t ssrc) override;
  bool SetSend(bool send) override;
  bool SetPlayout(bool) override { return true; }

  // Sends one RTP packet with this payload; false when the network refused.
  bool Send(const std::vector<uint8_t>& payload);
  // Sends an Opus-coded 440 Hz tone in 10 ms packets until StopTone.
  void StartTone();
  void StopTone();

  std::vector<std::vector<uint8_t>> ReceivedPayloads();
  // Decodes everything received so far as Opus; the peak absolute sample.
  int DecodedPeak();
  bool WaitForPackets(size_t count, std::chrono::milliseconds timeout);
  bool sending() { return sending_.load(); }
  int send_payload_type() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendPayloadType_;
  }
  int send_channels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendChannels_;
  }

 private:
  const int id_;
  std::mutex mutex_;
  std::condition_variable received_;
  NetworkInterface* network_ = nullptr;
  std::vector<std::vector<uint8_t>> payloads_;
  uint32_t ssrc_ = 0x1234;
  uint16_t seq_ = 0;
  uint32_t timestamp_ = 0;
  int sendPayloadType_ = 111;
  int sendChannels_ = 1;
  std::atomic<bool> sending_{false};
  std::atomic<bool> toneRunning_{false};
  std::thread toneThread_;
};

class TestMediaEngine : public cricket::MediaEngineInterface {
 public:
  TestMediaEngine();
  bool Init(talk_base::Thread* workerThread) override;
  void Terminate() override;
  cricket::VoiceMediaChannel* CreateChannel() override;
  const std::vector<cricket::AudioCodec>& audio_codecs() override { return codecs_; }
  const std::vector<cricket::RtpHeaderExtension>& audio_rtp_header_extensions() override { return extensions_; }

  // Process-wide view of the live channels, by channel id.
  static TestVoiceMediaChannel* Channel(int id);
  static size_t ChannelCount();
  static std::atomic<bool> failCreate;
  static std::atomic<bool> failInit;
  // Whether the last Init ran on a started kit thread other than the caller's.
  static std::atomic<talk_base::Thread*> initThread;
  static std::atomic<int> initCount;
  static std::atomic<int> terminateCount;

 private:
  std::vector<cricket::AudioCodec> codecs_;
  std::vector<cricket::RtpHeaderExtension> extensions_;
};

}  // namespace bm::test
