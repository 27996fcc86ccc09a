// Headless Chromium against the real voice engine on the tests' sound
// driver, in a network namespace of the test's own: Chromium's fake
// microphone (440 Hz) comes out of our driver's playout at its frequency,
// and our capture tone (1000 Hz) reaches Chromium, whose inbound statistics
// count the packets and an audio level above silence.
#include <gtest/gtest.h>

#include "audio_device/audio_device_generic.h"
#include "audio_engine/mixer.h"
#include "chromium_peer.h"
#include "kit/invoke.h"
#include "session/peer_connection_factory.h"
#include "session/webrtc_voice_engine.h"
#include "tests/audio_device/audio_test_helpers.h"
#include "tests/audio_engine/audio_test_util.h"

namespace bm::test {
namespace {

using quvo::mixer::test::ToneAmplitude;

TEST(ChromiumVoiceTest, ToneGoesBothWaysBetweenChromiumAndTheVoiceEngine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  NetworkNamespace netns;
  std::string why;
  if (!netns.Create(&why)) GTEST_SKIP() << why;

  TempDir dir;
  std::string tone = dir.path() + "/tone.wav";
  WriteToneWav(tone);
  ScopedXdgHome home;
  TestDriverConfig card;
  card.inputNames = {"In 1"};
  card.toneHz = 1000;
  card.toneAmplitude = 0.3;
  card.recordFrames = 48000 * 30;
  ScopedDriverRegistry registry(TestDrivers({card}));
  cricket::RegisterWebRtcVoiceEngine();

  // The relay socket and the factory's threads are made inside the namespace.
  Relay relay;
  talk_base::Thread worker, signaling;
  ChannelRecorder channels;
  talk_base::scoped_refptr<webrtc::PeerConnectionFactory> factory = StartInNamespace(netns, relay, worker, signaling);
  ASSERT_TRUE(factory) << "set-up inside the namespace failed";
  factory->channel_manager()->SetObserver(&channels);
  auto* engine = dynamic_cast<cricket::WebRtcVoiceEngine*>(factory->channel_manager()->media_engine());
  ASSERT_NE(engine, nullptr);
  // The sound card, as the session controller starts it: monitor at 0.
  webrtc::AudioDeviceGeneric* device = engine->voe()->base()->GetAudioDevice();
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->GetAudioLayer(), webrtc::kWindowsAsio);
  engine->voe()->base()->GetMixer()->SetLocalMonitorVolume(0.0f);
  ASSERT_TRUE(talk_base::Invoke(&worker, [&] {
    return device->InitPlayout() == 0 && device->InitRecording() == 0 && device->StartPlayout() == 0 &&
           device->StartRecording() == 0;
  }));
  TestDriver* driver = TestDriverInstance(TestClassId(1));
  ASSERT_NE(driver, nullptr);

  BrowserFacingObserver observer;
  observer.relay = &relay;
  auto pc = ConnectionToBrowser(factory.get(), &observer);
  ASSERT_TRUE(pc);

  Browser browser;
  ASSERT_TRUE(browser.Start(chromium, netns, dir.path(), tone, relay.port()));

  bool answered = false;
  bool ourAudioArrived = false;
  size_t heardFrom = 0;
  auto deadline = std::chrono::steady_clock::now() + 25s;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto m = relay.NextFromBrowser()) ASSERT_TRUE(ApplyBrowserMessage(pc.get(), relay, *m, &answered));
    Json::Value report = relay.LastReport();
    ASSERT_FALSE(report.isMember("error")) << report["error"].asString();
    ourAudioArrived = report["packetsReceived"].asInt() > 20 && report["audioLevel"].asDouble() > 0.01;
    // Chromium's tone in our playout: a block of it at full strength.
    const size_t played = driver->recordedFrames();
    if (heardFrom == 0 && played > 4800 && ToneAmplitude(PlayedLeftAsStereo(*driver, played - 4800, played), 440) > 2000) {
      heardFrom = played;
    }
    if (ourAudioArrived && heardFrom != 0 && driver->recordedFrames() > heardFrom + 24000) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answered) << "no offer from the browser; its log:\n" << browser.Log();
  EXPECT_EQ(pc->ice_connection_state(), webrtc::PeerConnectionInterface::kIceConnectionConnected);
  // Our capture tone reached Chromium and plays there above silence.
  Json::Value report = relay.LastReport();
  EXPECT_TRUE(ourAudioArrived) << Json::writeString(Json::StreamWriterBuilder(), report);
  // Chromium's tone, at its frequency, in our playout; not our own capture.
  ASSERT_NE(heardFrom, 0u) << "Chromium's tone never reached the playout";
  ASSERT_GE(driver->recordedFrames(), heardFrom + 24000);
  const std::vector<int16_t> heard = PlayedLeftAsStereo(*driver, heardFrom, heardFrom + 24000);
  // At full strength in most 50 ms windows: a machine too busy to keep both
  // real-time paths fed lets the jitter buffer conceal a few packets, which
  // weakens a window but says nothing of the connection.
  int strong = 0;
  for (size_t at = 0; at + 4800 <= heard.size(); at += 4800) {
    if (ToneAmplitude(std::vector<int16_t>(heard.begin() + at, heard.begin() + at + 4800), 440) > 2000) ++strong;
  }
  EXPECT_GE(strong, 5) << "of 10 windows";
  const double atTone = ToneAmplitude(heard, 440);
  EXPECT_LT(ToneAmplitude(heard, 1000), atTone / 20) << "the local monitor is at 0";
  EXPECT_LT(ToneAmplitude(heard, 700), atTone / 20);

  pc->Close();
  pc = nullptr;
  relay.Stop();
  factory = nullptr;
  signaling.Stop();
  worker.Stop();
  cricket::SetMediaEngineMaker(nullptr);
}

}  // namespace
}  // namespace bm::test
