// The voice media engine on the process-wide voice engine: the bundle's
// life, the announced codec, the engine's options, the send codec rules and
// the network pointer that the sender thread uses.
#include "session/webrtc_voice_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio_engine/voe_base.h"
#include "common/utilities.h"
#include "tests/audio_device/audio_test_helpers.h"
#include "tests/support/test_support.h"

namespace bm::test {
namespace {

// A data folder and an empty driver registry of the test's own: the engine
// initialises on the PulseAudio layer without touching a sound server.
class VoiceMediaEngineTest : public ::testing::Test {
 protected:
  ScopedXdgHome home_;
  ScopedDriverRegistry registry_{TestDrivers({})};
};

cricket::AudioCodec Opus(int id = 111) {
  cricket::AudioCodec codec;
  codec.id = id;
  codec.name = "opus";
  codec.clockrate = 48000;
  codec.channels = 2;
  return codec;
}

std::string Marker() { return quvo::utilities::MusicFolder() + "/marker"; }

TEST_F(VoiceMediaEngineTest, OneSharedBundleUntilTheMediaEngineDeletesIt) {
  cricket::VoeWrapper* shared = cricket::GetSharedVoeWrapper();
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(shared->base()->GetMixer(), nullptr);
  std::ofstream(Marker()) << "a take of an earlier run";
  EXPECT_EQ(cricket::GetSharedVoeWrapper(), shared) << "no second engine";
  EXPECT_TRUE(std::filesystem::exists(Marker()));
  {
    cricket::WebRtcVoiceEngine engine;
    EXPECT_EQ(engine.voe(), shared) << "the media engine takes the shared bundle";
    EXPECT_EQ(cricket::GetSharedVoeWrapper(), shared);
    // Its sound-clip engine is a second one, whose mixer clears the folder.
    ASSERT_NE(engine.voe_sc(), nullptr);
    EXPECT_NE(engine.voe_sc(), shared);
    EXPECT_NE(engine.voe_sc()->base()->GetMixer(), shared->base()->GetMixer());
    EXPECT_EQ(engine.voe_sc()->base()->GetAudioDevice(), nullptr) << "never initialised";
    EXPECT_FALSE(std::filesystem::exists(Marker()));
    std::ofstream(Marker()) << "a file of this session";
  }
  // Deleted with the media engine (which leaves the folder as it is): the
  // next call builds a fresh engine, whose mixer clears the music folder.
  EXPECT_TRUE(std::filesystem::exists(Marker()));
  cricket::VoeWrapper* fresh = cricket::GetSharedVoeWrapper();
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(std::filesystem::exists(Marker()));
  cricket::DeleteSharedVoeWrapper(fresh);
}

// Names of the process's threads, from /proc.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST_F(VoiceMediaEngineTest, ABundleNoSessionTookOverGoesWithItsThreadsAtProgramEnd) {
  const int before = ThreadsNamed("VoiceSender");
  cricket::VoeWrapper* shared = cricket::GetSharedVoeWrapper();
  ASSERT_NE(shared, nullptr);
  // A sender that has nothing to send has no thread yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ThreadsNamed("VoiceSender"), before);
  cricket::ReleaseSharedVoeWrapper();
  EXPECT_EQ(ThreadsNamed("VoiceSender"), before);
  cricket::ReleaseSharedVoeWrapper();  // nothing left: nothing happens
}

// A factory that outlives the program's end call (a connection still holds
// it) keeps its voice engine: the bundle is the media engine's to delete, and
// deleting it at program end as well would free it twice.
TEST_F(VoiceMediaEngineTest, AtProgramEndABundleAMediaEngineOwnsIsLeftToIt) {
  const int before = ThreadsNamed("VoiceSender");
  cricket::VoeWrapper* shared = cricket::GetSharedVoeWrapper();
  {
    cricket::WebRtcVoiceEngine engine;
    ASSERT_EQ(engine.voe(), shared);
    ASSERT_TRUE(engine.Init(nullptr));
    cricket::ReleaseSharedVoeWrapper();
    EXPECT_EQ(cricket::GetSharedVoeWrapper(), shared) << "still the one bundle";
    EXPECT_NE(engine.voe()->base()->GetMixer(), nullptr);
    EXPECT_NE(engine.voe()->base()->GetAudioDevice(), nullptr) << "the engine still runs";
    // Neither its sender nor the sound-clip engine's has a thread while
    // nothing is sent.
    EXPECT_EQ(ThreadsNamed("VoiceSender"), before);
    engine.Terminate();
  }
  // The media engine deleted it (once) and cleared the pointer.
  EXPECT_EQ(ThreadsNamed("VoiceSender"), before);
  cricket::ReleaseSharedVoeWrapper();
  // A bundle fetched afresh belongs to the process again until a media
  // engine takes it.
  EXPECT_NE(cricket::GetSharedVoeWrapper(), nullptr);
  cricket::ReleaseSharedVoeWrapper();
  EXPECT_EQ(ThreadsNamed("VoiceSender"), before);
}

TEST_F(VoiceMediaEngineTest, OffersOpusAloneAndRunsWithVoiceProcessingOff) {
  cricket::WebRtcVoiceEngine engine;
  ASSERT_EQ(engine.audio_codecs().size(), 1u);
  const cricket::AudioCodec& opus = engine.audio_codecs()[0];
  EXPECT_EQ(opus.id, 111);
  EXPECT_EQ(opus.name, "opus");
  EXPECT_EQ(opus.clockrate, 48000);
  EXPECT_EQ(opus.channels, 2);
  EXPECT_EQ(opus.preference, 15);
  EXPECT_EQ(opus.params, (std::map<std::string, std::string>{{"maxptime", "60"}, {"minptime", "5"}}));
  ASSERT_EQ(engine.audio_rtp_header_extensions().size(), 1u);
  EXPECT_EQ(engine.audio_rtp_header_extensions()[0].id, 1);
  EXPECT_EQ(engine.audio_rtp_header_extensions()[0].uri, "urn:ietf:params:rtp-hdrext:ssrc-audio-level");

  ASSERT_TRUE(engine.Init(nullptr));
  webrtc::VoEAudioProcessing* processing = engine.voe()->processing();
  bool enabled = true;
  webrtc::EcModes ec;
  webrtc::AgcModes agc;
  webrtc::NsModes ns;
  EXPECT_EQ(processing->GetEcStatus(enabled, ec), 0);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(processing->GetAgcStatus(enabled, agc), 0);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(processing->GetNsStatus(enabled, ns), 0);
  EXPECT_FALSE(enabled);
  EXPECT_FALSE(processing->IsHighPassFilterEnabled());
  const std::string options = engine.GetOptions().ToString();
  EXPECT_EQ(options.rfind("AudioOptions {", 0), 0u) << options;
  for (const char* part : {"aec: false", "agc: false", "ns: false", "hf: false", "swap: false", "typing: false",
                           "conference: true", "agc_delta: 0", "experimental_acm: false"}) {
    EXPECT_NE(options.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(options.find("rx_agc:"), std::string::npos) << "unset options are not listed";

  // Options that would need the processing on are refused, not faked.
  cricket::AudioOptions echo;
  echo.echo_cancellation.Set(true);
  EXPECT_FALSE(engine.SetOptions(echo));
  EXPECT_EQ(engine.GetOptions().ToString(), options);
  engine.Terminate();
  EXPECT_EQ(engine.voe()->base()->GetAudioDevice(), nullptr);
}

TEST_F(VoiceMediaEngineTest, SendCodecRules) {
  cricket::WebRtcVoiceEngine engine;
  ASSERT_TRUE(engine.Init(nullptr));
  struct Row {
    const char* name;
    std::vector<cricket::AudioCodec> codecs;
    bool accepted;
    int pltype, channels, rate;
  };
  auto opus = [](std::map<std::string, std::string> params, int bitrate = 0, int id = 111) {
    cricket::AudioCodec c = Opus(id);
    c.params = std::move(params);
    c.bitrate = bitrate;
    return c;
  };
  cricket::AudioCodec pcmu;
  pcmu.id = 0;
  pcmu.name = "PCMU";
  pcmu.clockrate = 8000;
  cricket::AudioCodec g722 = pcmu;
  g722.id = 9;
  g722.name = "G722";
  cricket::AudioCodec nack = Opus();
  nack.feedback = {"nack"};
  const std::vector<Row> rows = {
      {"opus without stereo or bitrate", {opus({})}, true, 111, 1, 32000},
      {"stereo=1", {opus({{"stereo", "1"}})}, true, 111, 2, 64000},
      {"stereo=0", {opus({{"stereo", "0"}})}, true, 111, 1, 32000},
      {"maxaveragebitrate 128000", {opus({{"maxaveragebitrate", "128000"}})}, true, 111, 1, 128000},
      {"maxaveragebitrate 5000 is ignored", {opus({{"maxaveragebitrate", "5000"}})}, true, 111, 1, 32000},
      {"maxaveragebitrate 600000 is ignored", {opus({{"stereo", "1"}, {"maxaveragebitrate", "600000"}})}, true,
       111, 2, 64000},
      {"maxaveragebitrate not a number", {opus({{"maxaveragebitrate", "96k"}})}, true, 111, 1, 32000},
      {"negotiated bitrate 96000", {opus({}, 96000)}, true, 111, 1, 96000},
      {"negotiated bitrate 5000 falls back", {opus({{"stereo", "1"}}, 5000)}, true, 111, 2, 64000},
      {"the peer's Opus under 109", {opus({}, 0, 109)}, true, 109, 1, 32000},
      {"unknown codecs are skipped", {pcmu, opus({}, 0, 120)}, true, 120, 1, 32000},
      {"the first known codec is sent", {opus({}, 0, 100), opus({}, 0, 101)}, true, 100, 1, 32000},
      {"NACK asked for is not fatal", {nack}, true, 111, 1, 32000},
      {"nothing the engine knows", {pcmu, g722}, false, 0, 0, 0},
      {"empty list", {}, false, 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<cricket::WebRtcVoiceMediaChannel> channel(
        static_cast<cricket::WebRtcVoiceMediaChannel*>(engine.CreateChannel()));
    ASSERT_TRUE(channel);
    ASSERT_EQ(channel->SetSendCodecs(row.codecs), row.accepted);
    webrtc::CodecInst sent;
    const int got = engine.voe()->codec()->GetSendCodec(channel->GetChannelId(), sent);
    if (!row.accepted) {
      EXPECT_EQ(got, -1) << "no send codec";
      EXPECT_EQ(channel->send_codec(), nullptr);
      EXPECT_FALSE(channel->SetSend(true)) << "nothing to send with";
      continue;
    }
    ASSERT_EQ(got, 0);
    EXPECT_EQ(sent.pltype, row.pltype);
    EXPECT_EQ(sent.channels, row.channels);
    EXPECT_EQ(sent.rate, row.rate);
    EXPECT_EQ(sent.pacsize, 480) << "one 10 ms frame per packet, whatever the database holds";
    EXPECT_STRCASEEQ(sent.plname, "opus");
    ASSERT_NE(channel->send_codec(), nullptr);
    EXPECT_EQ(channel->send_codec()->pltype, row.pltype);
  }
  engine.Terminate();
}

// The sender thread hands packets to the media channel while the voice
// channel that owns it clears its network and frees it: once SetInterface
// returned, the old network is never used again.
TEST_F(VoiceMediaEngineTest, ClearedNetworkIsNeverSentThrough) {
  struct Network : cricket::MediaChannel::NetworkInterface {
    std::atomic<bool> gone{false};
    std::atomic<int> packets{0};
    bool SendPacket(const uint8_t*, size_t) override {
      EXPECT_FALSE(gone.load()) << "sent through a cleared network";
      packets.fetch_add(1);
      return true;
    }
    bool SendRtcp(const uint8_t*, size_t) override { return false; }
  };
  cricket::WebRtcVoiceEngine engine;
  ASSERT_TRUE(engine.Init(nullptr));
  std::unique_ptr<cricket::WebRtcVoiceMediaChannel> channel(
      static_cast<cricket::WebRtcVoiceMediaChannel*>(engine.CreateChannel()));
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0};
  std::thread sender([&] {
    const uint8_t packet[20] = {0x80, 111};
    while (!stop.load()) {
      if (channel->SendPacket(channel->GetChannelId(), packet, sizeof packet) < 0) refused.fetch_add(1);
    }
  });
  int total = 0;
  for (int round = 0; round < 200; ++round) {
    auto network = std::make_unique<Network>();
    channel->SetInterface(network.get());
    // Every few rounds the sender is let through before the network goes.
    if (round % 10 == 0) WaitFor([&] { return network->packets.load() > 0; });
    channel->SetInterface(nullptr);
    network->gone.store(true);
    total += network->packets.load();
    network.reset();
  }
  // Without a network the sender's packets are refused.
  EXPECT_TRUE(WaitFor([&] { return refused.load() > 0; }));
  stop.store(true);
  sender.join();
  EXPECT_GT(total, 0);
  EXPECT_GT(refused.load(), 0);
  channel.reset();
  engine.Terminate();
}

TEST_F(VoiceMediaEngineTest, ProgramEntryRegistersTheVoiceEngine) {
  cricket::RegisterWebRtcVoiceEngine();
  std::unique_ptr<cricket::MediaEngineInterface> engine = cricket::CreateMediaEngine();
  EXPECT_NE(dynamic_cast<cricket::WebRtcVoiceEngine*>(engine.get()), nullptr);
  engine.reset();
  cricket::SetMediaEngineMaker(nullptr);
}

}  // namespace
}  // namespace bm::test
