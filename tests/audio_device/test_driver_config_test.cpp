// The test driver configured from a file, as a client process started by a
// test configures it: two drivers of one registry, each with its own tone and
// its own playout file, and a switch between them.
#include <gtest/gtest.h>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_windows_asio.h"
#include "kit/thread.h"
#include "tests/audio_device/audio_test_helpers.h"

using namespace bm::test;
using webrtc::AudioDeviceWindowsAsio;

namespace {

void ExpectSameConfig(const TestDriverConfig& a, const TestDriverConfig& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.rates, b.rates);
  EXPECT_EQ(a.rate, b.rate);
  EXPECT_EQ(a.minSize, b.minSize);
  EXPECT_EQ(a.maxSize, b.maxSize);
  EXPECT_EQ(a.preferredSize, b.preferredSize);
  EXPECT_EQ(a.granularity, b.granularity);
  EXPECT_EQ(a.sampleType, b.sampleType);
  EXPECT_EQ(a.inputNames, b.inputNames);
  EXPECT_EQ(a.outputNames, b.outputNames);
  EXPECT_EQ(a.toneHz, b.toneHz);
  EXPECT_EQ(a.toneAmplitude, b.toneAmplitude);
  EXPECT_EQ(a.inputToneHz, b.inputToneHz);
  EXPECT_EQ(a.speed, b.speed);
  EXPECT_EQ(a.recordFrames, b.recordFrames);
  EXPECT_EQ(a.burstPeriod, b.burstPeriod);
  EXPECT_EQ(a.burstLength, b.burstLength);
  EXPECT_EQ(a.playoutFile, b.playoutFile);
  EXPECT_EQ(a.timingFile, b.timingFile);
  EXPECT_EQ(a.failCreate, b.failCreate);
  EXPECT_EQ(a.failInit, b.failInit);
}

}  // namespace

TEST(TestDriverConfigFile, WrittenConfigurationsReadBackUnchanged) {
  TestDriverConfig plain;
  TestDriverConfig odd;
  odd.name = "Second Card";
  odd.rates = {44100, 48000};
  odd.rate = 44100;
  odd.preferredSize = 441;
  odd.granularity = 1;
  odd.sampleType = ASIOSTFloat32LSB;
  odd.inputNames = {"Mic", "Line", "Guitar"};
  odd.outputNames = {"Main L", "Main R", "Phones L", "Phones R"};
  odd.toneHz = 523.25;
  odd.toneAmplitude = 0;
  odd.inputToneHz = {880, 0, 1234.5};
  odd.speed = 2.5;
  odd.burstPeriod = 24576;
  odd.burstLength = 4800;
  odd.playoutFile = "/tmp/some folder/playout.raw";
  odd.timingFile = "/tmp/some folder/timing.bin";
  odd.failInit = true;
  const std::string text = FormatTestDriverConfigs({{TestClassId(1), plain}, {"{ABCDEF01-2345-6789-ABCD-EF0123456789}", odd}});
  std::vector<std::string> errors;
  auto configs = ParseTestDriverConfigs(text, &errors);
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(configs.size(), 2u);
  ExpectSameConfig(configs["00000000000000000000000000000001"], plain);
  ExpectSameConfig(configs["abcdef0123456789abcdef0123456789"], odd);
}

TEST(TestDriverConfigFile, BadLinesAreReportedAndTheRestKept) {
  std::vector<std::string> errors;
  auto configs = ParseTestDriverConfigs(
      "tone_hz=5\n"              // outside a section
      "[not a class id]\n"
      "tone_hz=6\n"              // in a refused section
      "[" + TestClassId(7) + "]\n"
      "# comment\n"
      "tone_hz=abc\n"
      "colour=blue\n"
      "speed=0\n"
      "tone_hz = 440 \n"
      "input=Only\n",
      &errors);
  EXPECT_EQ(errors.size(), 6u);
  ASSERT_EQ(configs.size(), 1u);
  const TestDriverConfig& c = configs.begin()->second;
  EXPECT_EQ(c.toneHz, 440);
  EXPECT_EQ(c.speed, 1.0);
  EXPECT_EQ(c.inputNames, std::vector<std::string>{"Only"});
  EXPECT_EQ(c.outputNames, (std::vector<std::string>{"Out 1", "Out 2"}));
}

// Two drivers of one registry, configured only through the file: the device
// lists both, captures the first one's tone and the first one's playout file
// receives what the engine plays, its timing file one record per block of
// it on the card's clock; after a switch the second driver's tone is
// captured and its own file grows.
TEST(TestDriverConfigFile, TwoDriversFromTheFileAndASwitch) {
  TempDir dir;
  TestDriverClearConfigs();
  TestDriverConfig first, second;
  first.name = "File Card A";
  first.toneHz = 700;
  first.speed = 4;
  first.outputNames = {"A 1", "A 2", "A 3"};
  first.playoutFile = dir.path() + "/a.raw";
  first.timingFile = dir.path() + "/a.timing";
  second.name = "File Card B";
  second.inputToneHz = {1300};  // input 2 silent
  second.speed = 4;
  second.playoutFile = dir.path() + "/b.raw";
  const std::string configFile = dir.path() + "/drivers.conf";
  ASSERT_TRUE(WriteFile(configFile, FormatTestDriverConfigs({{TestClassId(1), first}, {TestClassId(2), second}})));
  ScopedEnv env(kTestDriverConfigEnv, configFile);
  ScopedDriverRegistry registry({{"CardA", "File Card A", TestClassId(1), BM_TEST_DRIVER_PATH},
                                 {"CardB", "File Card B", TestClassId(2), BM_TEST_DRIVER_PATH}});

  talk_base::Thread owner;
  owner.Start();
  webrtc::AudioDeviceBuffer buffer;
  RecordingTransport engine(48000 * 4);
  engine.playHz = 900;
  auto device = std::make_unique<AudioDeviceWindowsAsio>(1);
  device->AttachAudioBuffer(&buffer);
  buffer.RegisterAudioCallback(&engine);
  struct Call : talk_base::MessageHandler {
    std::function<void()> f;
    void OnMessage(talk_base::Message*) override { f(); }
  } call;
  call.f = [&] {
    ASSERT_EQ(device->Init(), 0);
    device->InitPlayout();
    device->InitRecording();
  };
  owner.Send(&call);

  auto* drivers = device->GetAvailableDrivers();
  ASSERT_NE(drivers, nullptr);
  ASSERT_EQ(drivers->size(), 2u);
  EXPECT_EQ(device->GetSelectedDriverName(), "File Card A");
  ASSERT_NE(TestDriverInstance(TestClassId(1)), nullptr);
  ASSERT_EQ(device->StartPlayout(), 0);
  ASSERT_TRUE(WaitFor([&] { return engine.frames() >= 24000 && PlayoutFileFrames(first.playoutFile, 3) >= 24000; },
                      std::chrono::seconds(20)));
  EXPECT_NEAR(EstimateHz(engine.Channel(0, 4800, 24000), 48000), 700, 3);
  {
    auto played = ReadPlayoutFile(first.playoutFile, 3, 4800);
    std::vector<double> left, right;
    for (size_t i = 0; i + 1 < played.size(); i += 2) {
      left.push_back(played[i]);
      right.push_back(played[i + 1]);
    }
    EXPECT_NEAR(EstimateHz(left, 48000), 900, 3);
    EXPECT_NEAR(EstimateHz(right, 48000), 1800, 6);
    EXPECT_GT(Rms(left), 8000);
  }

  // The switch: select the second driver and reset the device on its owner,
  // as the page's driver choice does.
  device->SelectAsioDriver(1);
  call.f = [&] { ASSERT_EQ(device->Reset(), 0); };
  owner.Send(&call);
  EXPECT_EQ(device->GetSelectedDriverName(), "File Card B");
  EXPECT_EQ(TestDriverInstance(TestClassId(1)), nullptr);
  ASSERT_NE(TestDriverInstance(TestClassId(2)), nullptr);
  const size_t aFrames = PlayoutFileFrames(first.playoutFile, 3);
  const size_t from = engine.frames();
  ASSERT_TRUE(WaitFor([&] { return engine.frames() >= from + 24000 && PlayoutFileFrames(second.playoutFile) >= 24000; },
                      std::chrono::seconds(20)));
  EXPECT_EQ(PlayoutFileFrames(first.playoutFile, 3), aFrames);
  {
    // One record per played block, in order, one period (at 4 times real
    // time) apart on the card's clock; the host is called at or after it.
    const auto timing = ReadTimingFile(first.timingFile);
    ASSERT_GT(timing.size(), 1u);
    size_t frames = 0;
    for (size_t i = 0; i < timing.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(timing[i].frames, 480u);
      EXPECT_EQ(timing[i].inputFrame, frames);
      EXPECT_GE(timing[i].switchNs, timing[i].dueNs);
      if (i > 0) {
        EXPECT_NEAR(timing[i].dueNs - timing[i - 1].dueNs, 2500000, 1);
      }
      frames += timing[i].frames;
    }
    EXPECT_EQ(frames, aFrames);
  }
  EXPECT_NEAR(EstimateHz(engine.Channel(0, from + 4800, from + 24000), 48000), 1300, 4);
  EXPECT_LT(Rms(engine.Channel(1, from + 4800, from + 24000)), 50);

  call.f = [&] { device->Terminate(); };
  owner.Send(&call);
  device.reset();
  owner.Stop();
}
