#pragma once
// One voice engine in the process on the tests' sound driver, and two of our
// peer connections joined on loopback with DTLS-SRTP. The one network sender
// sends the driver's capture to both voice channels; each connection's
// channel receives the other's, so the capture comes out of the driver's
// playout through the network path. The local monitor volume is 0, so no
// local path can fake it.
//
// Threads: the test's thread drives it; the engine and the device belong to
// the factory's worker thread (device calls go there); the driver's timer
// thread runs the sound card.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio_engine/mixer.h"
#include "kit/invoke.h"
#include "kit/thread.h"
#include "pc_observers.h"
#include "session/peer_connection_factory.h"
#include "session/webrtc_voice_engine.h"
#include "tests/audio_device/audio_test_helpers.h"

namespace bm::test {

class VoiceLoopback {
 public:
  using PC = webrtc::PeerConnectionInterface;

  struct Options {
    long period = 480;  // sound card frames per buffer
    double toneHz = 1000;
    double toneAmplitude = 0.2;
    uint64_t burstPeriod = 0;  // see TestDriverConfig
    uint64_t burstLength = 0;
    size_t recordFrames = 48000 * 10;
  };

  explicit VoiceLoopback(const Options& options) : options_(options), registry_(Drivers(options)) {}

  ~VoiceLoopback() {
    for (auto& pc : pcs_) {
      if (pc) pc->Close();
    }
    pcs_.clear();
    factory_ = nullptr;  // terminates the voice engine on the worker
    signaling_.Stop();
    worker_.Stop();
    cricket::SetMediaEngineMaker(nullptr);
  }

  // The factory with the voice media engine (the engine chooses the
  // driver), then the sound card started as the session controller does.
  bool StartEngine(std::string* why) {
    cricket::RegisterWebRtcVoiceEngine();
    worker_.SetName("worker");
    signaling_.SetName("signaling");
    factory_ = webrtc::CreatePeerConnectionFactory(&worker_, &signaling_, nullptr, nullptr, nullptr);
    if (!factory_) return Fail(why, "the factory did not initialise");
    factory_->channel_manager()->SetObserver(&channels_);
    engine_ = dynamic_cast<cricket::WebRtcVoiceEngine*>(factory_->channel_manager()->media_engine());
    if (!engine_) return Fail(why, "the factory has another media engine");
    webrtc::AudioDeviceGeneric* device = voe()->base()->GetAudioDevice();
    if (!device || device->GetAudioLayer() != webrtc::kWindowsAsio) return Fail(why, "not on the driver layer");
    voe()->base()->GetMixer()->SetLocalMonitorVolume(0.0f);
    bool started = talk_base::Invoke(&worker_, [&] {
      return device->InitPlayout() == 0 && device->InitRecording() == 0 && device->StartPlayout() == 0 &&
             device->StartRecording() == 0;
    });
    if (!started) return Fail(why, "the sound card did not start");
    driver_ = TestDriverInstance(TestClassId(1));
    if (!driver_) return Fail(why, "no driver object");
    return true;
  }

  // Two connections (peer ids 1 and 2) negotiated and connected.
  bool Connect(std::string* why) {
    loopback_ = webrtc::CreateDefaultPortAllocatorFactory({"127.0.0.1"}, true);
    constraints_.AddOptional(webrtc::MediaConstraintsInterface::kEnableDtlsSrtp, "true");
    PC* a = CreatePc(1, &a_);
    PC* b = CreatePc(2, &b_);
    if (!a || !b) return Fail(why, "no peer connection");
    a_.peer = b;
    b_.peer = a;
    std::string error;
    std::string offer = CreateAndSetLocal(a, true, &error);
    if (offer.empty() || !SetRemoteAndWait(b, "offer", offer)) return Fail(why, "the offer was not applied");
    std::string answer = CreateAndSetLocal(b, false, &error);
    if (answer.empty() || !SetRemoteAndWait(a, "answer", answer)) return Fail(why, "the answer was not applied");
    if (!a_.WaitForIce(PC::kIceConnectionConnected) || !b_.WaitForIce(PC::kIceConnectionConnected)) {
      return Fail(why, "ICE did not connect");
    }
    for (const auto& [channel, peer] : channels_.Read([&] { return channels_.created; })) {
      (peer == 1 ? channelA_ : channelB_) = channel;
    }
    if (channelA_ < 0 || channelB_ < 0) return Fail(why, "no voice channels");
    return true;
  }

  cricket::VoeWrapper* voe() const { return engine_->voe(); }
  cricket::WebRtcVoiceEngine* engine() const { return engine_; }
  TestDriver* driver() const { return driver_; }
  talk_base::Thread* worker() { return &worker_; }
  int channelA() const { return channelA_; }
  int channelB() const { return channelB_; }
  const Options& options() const { return options_; }

  // Frames the driver has played so far.
  size_t PlayedFrames() const { return driver_->recordedFrames(); }
  // Output channel 0 (left) of the played frames [from, to), as stereo
  // frames with both sides the same.
  std::vector<int16_t> Played(size_t from, size_t to) const { return PlayedLeftAsStereo(*driver_, from, to); }

 private:
  static std::vector<ScopedDriverRegistry::Entry> Drivers(const Options& options) {
    TestDriverConfig card;
    card.inputNames = {"In 1"};  // both sides of the capture carry the same tone
    card.preferredSize = options.period;
    card.toneHz = options.toneHz;
    card.toneAmplitude = options.toneAmplitude;
    card.burstPeriod = options.burstPeriod;
    card.burstLength = options.burstLength;
    card.recordFrames = options.recordFrames;
    return TestDrivers({card});
  }

  static bool Fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
  }

  PC* CreatePc(int peerId, RecordingObserver* observer) {
    auto pc = factory_->CreatePeerConnection(peerId, {}, &constraints_, loopback_.get(), nullptr, observer);
    if (!pc) return nullptr;
    if (!AddLocalAudio(factory_.get(), pc.get())) return nullptr;
    pcs_.push_back(pc);
    return pc.get();
  }

  Options options_;
  ScopedXdgHome home_;
  ScopedDriverRegistry registry_;
  talk_base::Thread worker_, signaling_;
  talk_base::scoped_refptr<webrtc::PeerConnectionFactory> factory_;
  cricket::WebRtcVoiceEngine* engine_ = nullptr;
  TestDriver* driver_ = nullptr;
  talk_base::scoped_refptr<webrtc::PortAllocatorFactoryInterface> loopback_;
  webrtc::FakeConstraints constraints_;
  ChannelRecorder channels_;
  RecordingObserver a_, b_;  // outlive the connections
  std::vector<talk_base::scoped_refptr<PC>> pcs_;
  int channelA_ = -1, channelB_ = -1;
};

}  // namespace bm::test
