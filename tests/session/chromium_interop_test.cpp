// Our peer connection against headless Chromium's WebRTC endpoint, inside a
// network namespace of the test's own (browsers ignore loopback for WebRTC):
// a veth pair with 192.0.2.1/24 and 192.0.2.2/24, lo up. A small HTTP relay
// in the same namespace serves the page and carries offer, answer and
// candidates. Chromium offers with its fake microphone (a 440 Hz tone file);
// we answer and send an Opus tone back.
#include "chromium_peer.h"
#include "peer_connection_fixture.h"

namespace bm::test {
namespace {

TEST(ChromiumInteropTest, AudioFlowsBothWaysWithHeadlessChromium) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  NetworkNamespace netns;
  std::string why;
  if (!netns.Create(&why)) GTEST_SKIP() << why;

  TempDir dir;
  std::string tone = dir.path() + "/tone.wav";
  WriteToneWav(tone);
  cricket::SetMediaEngineMaker([] { return std::make_unique<TestMediaEngine>(); });

  // Everything of ours that touches the network is made on a thread inside
  // the namespace: the relay socket and the factory's threads (which inherit
  // the namespace of the thread that starts them).
  Relay relay;
  talk_base::Thread worker, signaling;
  ChannelRecorder channels;
  talk_base::scoped_refptr<webrtc::PeerConnectionFactory> factory = StartInNamespace(netns, relay, worker, signaling);
  ASSERT_TRUE(factory) << "set-up inside the namespace failed";
  factory->channel_manager()->SetObserver(&channels);

  BrowserFacingObserver observer;
  observer.relay = &relay;
  auto pc = ConnectionToBrowser(factory.get(), &observer);
  ASSERT_TRUE(pc);

  Browser browser;
  ASSERT_TRUE(browser.Start(chromium, netns, dir.path(), tone, relay.port()));

  // Relay the browser's messages into our connection until media flows.
  TestVoiceMediaChannel* channel = nullptr;
  bool answered = false;
  auto deadline = std::chrono::steady_clock::now() + 25s;
  bool ourAudioArrived = false;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto m = relay.NextFromBrowser()) ASSERT_TRUE(ApplyBrowserMessage(pc.get(), relay, *m, &answered));
    if (!channel) {
      auto created = channels.Read([&] { return channels.created; });
      if (!created.empty()) {
        EXPECT_EQ(created[0].second, 11);
        channel = TestMediaEngine::Channel(created[0].first);
      }
    }
    if (channel && pc->ice_connection_state() == webrtc::PeerConnectionInterface::kIceConnectionConnected) {
      channel->StartTone();
    }
    Json::Value report = relay.LastReport();
    ASSERT_FALSE(report.isMember("error")) << report["error"].asString();
    ourAudioArrived = report["packetsReceived"].asInt() > 20 &&
                      (report["audioLevel"].asDouble() > 0.01 || report["totalAudioEnergy"].asDouble() > 0);
    if (ourAudioArrived && channel && channel->ReceivedPayloads().size() > 50) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answered) << "no offer from the browser; its log:\n" << browser.Log();
  ASSERT_TRUE(channel);
  EXPECT_EQ(pc->ice_connection_state(), webrtc::PeerConnectionInterface::kIceConnectionConnected);
  // Chromium's fake microphone reaches us and decodes above silence.
  EXPECT_GT(channel->ReceivedPayloads().size(), 50u);
  EXPECT_GT(channel->DecodedPeak(), 1000);
  // Our Opus reaches Chromium: its inbound statistics count packets and level.
  Json::Value report = relay.LastReport();
  EXPECT_TRUE(ourAudioArrived) << Json::writeString(Json::StreamWriterBuilder(), report);

  channel->StopTone();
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
