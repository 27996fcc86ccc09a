// The voice engine's base: layer choice, channels with their mixer inputs
// and observer events, the sound card's blocks to and from the mixer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "audio_device/audio_device_generic.h"
#include "audio_engine/voe_file.h"
#include "netaudio_test_util.h"
#include "voice_engine_test_util.h"

namespace quvo::audio::test {
namespace {

using webrtc::AudioTransport;

TEST(VoiceEngineTest, InitChoosesTheDriverLayerAndFallsBackToPulseAudio) {
  bm::test::TestDriverConfig refusing = TestEngine::ManualDriver();
  refusing.failInit = true;
  struct Row {
    const char* name;
    std::vector<bm::test::TestDriverConfig> drivers;
    webrtc::AudioLayer layer;
    const char* warning;  // the layer choice's warning, or null
  } rows[] = {
      {"a driver that works", {TestEngine::ManualDriver()}, webrtc::kWindowsAsio, nullptr},
      {"no driver registered", {}, webrtc::kLinuxPulseAudio, "AsioDriversAreAvailable() returned 'false'"},
      {"the only driver fails to initialise", {refusing}, webrtc::kLinuxPulseAudio,
       "AsioDriversAreAvailable() returned 'true' but the audio device module could not be created with "
       "'kWindowsAsio'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    TestEngine engine(row.drivers);
    EXPECT_EQ(engine.base()->GetAudioDevice(), nullptr) << "no device before Init";
    webrtc::AudioLayer layer;
    EXPECT_EQ(engine.hw()->GetAudioDeviceLayer(layer), -1);
    ASSERT_EQ(engine.base()->Init(), 0);
    ASSERT_NE(engine.base()->GetAudioDevice(), nullptr);
    EXPECT_EQ(engine.base()->GetAudioDevice()->GetAudioLayer(), row.layer);
    ASSERT_EQ(engine.hw()->GetAudioDeviceLayer(layer), 0);
    EXPECT_EQ(layer, row.layer);
    EXPECT_NE(engine.base()->audio_processing(), nullptr);
    const auto warnings = log.Texts("Warning");
    const size_t choiceWarnings = std::count_if(warnings.begin(), warnings.end(), [](const std::string& w) {
      return w.rfind("VoEBaseImpl::Init()", 0) == 0;
    });
    if (row.warning) {
      EXPECT_EQ(choiceWarnings, 1u);
      EXPECT_EQ(log.Count(row.warning), 1u);
    } else {
      EXPECT_EQ(choiceWarnings, 0u);
    }
    EXPECT_EQ(engine.base()->Terminate(), 0);
    EXPECT_EQ(engine.base()->GetAudioDevice(), nullptr);
    EXPECT_EQ(engine.base()->audio_processing(), nullptr);
  }
}

TEST(VoiceEngineTest, ChannelObserverHearsEachChangeOnce) {
  TestEngine engine;
  ASSERT_EQ(engine.base()->Init(), 0);
  ChannelEvents events;
  webrtc::Config config;
  // A channel made before the observer is set reports nothing of its birth,
  // but gets the observer for the rest of its life.
  const int early = engine.base()->CreateChannel(config);
  ASSERT_GE(early, 0);
  EXPECT_EQ(engine.base()->SetChannelObserver(&events), 0);
  EXPECT_TRUE(events.Take().empty());
  const int ch = engine.base()->CreateChannel(config);
  ASSERT_GE(ch, 0);
  ASSERT_EQ(engine.codec()->SetSendCodec(ch, OpusSendCodec()), 0);
  const std::string id = std::to_string(ch);

  struct Step {
    const char* name;
    std::function<int()> call;
    int result;
    std::vector<std::string> events;
  };
  webrtc::VoEBase* base = engine.base();
  const std::vector<Step> steps = {
      {"create", [] { return 0; }, 0, {"initialized " + id}},
      {"start", [&] { return base->StartSend(ch); }, 0, {"start send " + id}},
      {"start again", [&] { return base->StartSend(ch); }, 0, {}},
      {"stop", [&] { return base->StopSend(ch); }, 0, {}},
      {"start after a stop", [&] { return base->StartSend(ch); }, 0, {"start send " + id}},
      // Without a send codec the channel has nothing to packetise.
      {"failed start", [&] { return base->StartSend(early); }, -1, {}},
      {"delete with the observer", [&] { return base->DeleteChannel(early); }, 0,
       {"deleted " + std::to_string(early)}},
      {"remove observer", [&] { return base->RemoveChannelObserver(); }, 0, {}},
      {"delete without it", [&] { return base->DeleteChannel(ch); }, 0, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.call(), step.result);
    EXPECT_EQ(events.Take(), step.events);
  }
  EXPECT_EQ(base->LastError(), webrtc::VE_RTP_RTCP_MODULE_ERROR) << "the failed start's error stays the last";
  EXPECT_EQ(base->DeleteChannel(ch), -1);
  EXPECT_EQ(base->LastError(), webrtc::VE_CHANNEL_NOT_VALID);
}

TEST(VoiceEngineTest, ChannelsComeAndGoWithTheirMixerInputs) {
  TestEngine engine;
  webrtc::Config config;
  EXPECT_EQ(engine.base()->CreateChannel(config), -1);
  EXPECT_EQ(engine.base()->LastError(), webrtc::VE_NOT_INITED);
  ASSERT_EQ(engine.base()->Init(), 0);
  ChannelEvents events;
  engine.base()->SetChannelObserver(&events);

  const int a = engine.base()->CreateChannel(config);
  const int b = engine.base()->CreateChannel(config);
  const int silent = engine.base()->CreateChannel();  // no mixer input
  ASSERT_TRUE(a >= 0 && b > a && silent > b);
  EXPECT_EQ(engine.mixer()->InputIds(), (std::vector<int>{-1, a, b}));

  // The volume interface scales what the sound card plays of the peer.
  EXPECT_EQ(engine.volume()->SetChannelOutputVolumeScaling(a, 0.5f), 0);
  float scaling = 0;
  EXPECT_EQ(engine.volume()->GetChannelOutputVolumeScaling(a, scaling), 0);
  EXPECT_FLOAT_EQ(scaling, 0.5f);
  EXPECT_EQ(engine.volume()->SetChannelOutputVolumeScaling(a, 10.5f), -1);
  EXPECT_EQ(engine.volume()->SetChannelOutputVolumeScaling(99, 1.0f), -1);

  // A channel whose input went with a mixer terminate is still deleted.
  ASSERT_TRUE(engine.mixer()->RemoveInput(b));
  EXPECT_EQ(engine.base()->DeleteChannel(b), 0);
  EXPECT_EQ(engine.mixer()->InputIds(), (std::vector<int>{-1, a}));

  // Terminate deletes the channels the way DeleteChannel does, input first;
  // the render thread's next pull must not reach a destroyed channel.
  events.Take();
  EXPECT_EQ(engine.base()->Terminate(), 0);
  EXPECT_EQ(engine.mixer()->InputIds(), std::vector<int>{-1});
  auto gone = events.Take();
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"deleted " + std::to_string(a), "deleted " + std::to_string(silent)}));
  std::vector<int16_t> block(960);
  engine.mixer()->PullPlayout(block.data(), 480);
  EXPECT_TRUE(engine.mixer()->IsInitialized()) << "the mixer outlives Terminate";
}

TEST(VoiceEngineTest, NetEqModesAndSwitchedOffFeaturesAnswerHonestly) {
  TestEngine engine;
  ASSERT_EQ(engine.base()->Init(), 0);
  webrtc::Config config;
  const int ch = engine.base()->CreateChannel(config);
  EXPECT_EQ(engine.base()->SetNetEQPlayoutMode(ch, webrtc::kNetEqDefault), 0);
  webrtc::NetEqModes mode = webrtc::kNetEqFax;
  EXPECT_EQ(engine.base()->GetNetEQPlayoutMode(ch, mode), 0);
  EXPECT_EQ(mode, webrtc::kNetEqDefault);
  for (auto other : {webrtc::kNetEqStreaming, webrtc::kNetEqFax, webrtc::kNetEqOff}) {
    EXPECT_EQ(engine.base()->SetNetEQPlayoutMode(ch, other), -1);
    EXPECT_EQ(engine.base()->LastError(), webrtc::VE_FUNC_NOT_SUPPORTED);
  }
  EXPECT_EQ(engine.codec()->SetVADStatus(ch, false), 0);
  EXPECT_EQ(engine.codec()->SetVADStatus(ch, true), -1);
  EXPECT_EQ(engine.base()->LastError(), webrtc::VE_FUNC_NOT_SUPPORTED);
  // A send codec the database does not hold is refused.
  EXPECT_EQ(engine.codec()->SetSendCodec(ch, webrtc::MakeCodecInst(0, "PCMU", 8000, 160, 1, 64000)), -1);
  EXPECT_EQ(engine.codec()->SetSendCodec(ch, webrtc::MakeCodecInst(96, "opus", 48000, 500, 2, 64000)), -1);
  EXPECT_EQ(engine.codec()->SetSendCodec(ch, OpusSendCodec(96)), 0);
  webrtc::CodecInst send;
  ASSERT_EQ(engine.codec()->GetSendCodec(ch, send), 0);
  EXPECT_EQ(send.pltype, 96);
}

// The file interface's raw recordings reach the sound card module (none
// before Init).
TEST(VoiceEngineTest, RawRecordingsPassThroughToTheSoundCardModule) {
  TestEngine engine;
  const std::string path = engine.home().root() + "/input.pcm";
  webrtc::VoEFile* file = engine.file();
  EXPECT_EQ(file->StartRawInputFileRecording(path.c_str()), -1);
  EXPECT_EQ(file->StopRawOutputFileRecording(), -1);
  ASSERT_EQ(engine.base()->Init(), 0);
  EXPECT_EQ(file->StartRawInputFileRecording(path.c_str()), 0);
  EXPECT_EQ(file->StopRawInputFileRecording(), 0);
  EXPECT_EQ(file->StartRawOutputFileRecording((engine.home().root() + "/output.pcm").c_str()), 0);
  EXPECT_EQ(file->StopRawOutputFileRecording(), 0);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(file->StartRawInputFileRecording((engine.home().root() + "/no/such/folder/x.pcm").c_str()), -1);
}

// The sound card's side: blocks to and from the mixer in the format the
// device asks for, and never a byte beyond the block it gave.
TEST(VoiceEngineTest, SoundCardBlocksAreConvertedOrRefusedNeverOverrun) {
  TestEngine engine;
  auto* transport = dynamic_cast<AudioTransport*>(engine.base());
  ASSERT_NE(transport, nullptr);
  engine.mixer()->SetLocalMonitorVolume(1.0f);
  constexpr int kGuard = 64;

  struct Row {
    const char* name;
    uint8_t bytesPerFrame, channels;
    uint32_t rate;
    bool accepted;
  } rows[] = {
      {"stereo", 4, 2, 48000, true},
      {"mono", 2, 1, 48000, true},
      {"44100 Hz", 4, 2, 44100, false},
      {"two channels in two bytes", 2, 2, 48000, false},
      {"six channels", 12, 6, 48000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Capture: a constant 1000 reaches the monitor mix only when accepted.
    std::vector<int16_t> captured(480 * row.channels, 1000);
    uint32_t micLevel = 123;
    EXPECT_EQ(transport->RecordedDataIsAvailable(captured.data(), 480, row.bytesPerFrame, row.channels, row.rate, 0,
                                                 0, 0, false, micLevel),
              0);
    EXPECT_EQ(micLevel, 0u);

    // Playout: exactly the asked block is written (a guard after it stays).
    const size_t bytes = 480u * row.bytesPerFrame;
    std::vector<uint8_t> out(bytes + kGuard, 0x5a);
    uint32_t produced = 77;
    const int32_t result = transport->NeedMorePlayData(480, row.bytesPerFrame, row.channels, row.rate, out.data(),
                                                       produced);
    for (size_t i = (row.accepted ? bytes : 0); i < out.size(); ++i) ASSERT_EQ(out[i], 0x5a) << "byte " << i;
    if (!row.accepted) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(produced, 0u);
      // Nothing captured either: the next accepted pull is silent.
      std::vector<int16_t> next(960, 5);
      transport->NeedMorePlayData(480, 4, 2, 48000, next.data(), produced);
      EXPECT_TRUE(std::all_of(next.begin(), next.end(), [](int16_t s) { return s == 0; }));
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(produced, 480u);
    std::vector<int16_t> samples(480 * row.channels);
    std::memcpy(samples.data(), out.data(), bytes);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 1000; }))
        << samples[0] << " " << samples.back();
  }
  EXPECT_EQ(engine.base()->LastError(), 0);

  // While the mixer is terminated the device plays silence.
  engine.mixer()->Terminate();
  std::vector<int16_t> block(960, 9);
  uint32_t produced = 0;
  EXPECT_EQ(transport->NeedMorePlayData(480, 4, 2, 48000, block.data(), produced), 0);
  EXPECT_EQ(produced, 480u);
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](int16_t s) { return s == 0; }));
}

}  // namespace
}  // namespace quvo::audio::test
