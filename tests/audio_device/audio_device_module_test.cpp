// The device module and device buffer.
#include "audio_device/audio_device_module.h"

#include <gtest/gtest.h>

#include "audio_device/audio_device_buffer.h"
#include "tests/audio_device/audio_test_helpers.h"

using namespace bm::test;
using namespace webrtc;

TEST(AudioDeviceModule, CreatesTheDeviceOfTheLayer) {
  ScopedDriverRegistry registry(TestDrivers({TestDriverConfig{}}));
  struct Case {
    AudioLayer requested, active;
  } cases[] = {{kWindowsAsio, kWindowsAsio}, {kLinuxPulseAudio, kLinuxPulseAudio},
               {kPlatformDefaultAudio, kLinuxPulseAudio}, {kWindowsCoreAudio, kLinuxPulseAudio}};
  for (const auto& c : cases) {
    talk_base::scoped_refptr<AudioDeviceModule> module(AudioDeviceModuleImpl::Create(3, c.requested));
    ASSERT_TRUE(module.get());
    ASSERT_NE(module->GetAudioDevice(), nullptr);
    EXPECT_EQ(module->GetAudioDevice()->GetAudioLayer(), c.active);
    AudioLayer layer;
    module->ActiveAudioLayer(&layer);
    EXPECT_EQ(layer, c.active);
    EXPECT_FALSE(module->Initialized());
    EXPECT_EQ(module->StartPlayout(), -1);  // not initialised
  }
  EXPECT_EQ(AudioDeviceModuleImpl::Create(3, kDummyAudio), nullptr);
  EXPECT_EQ(AudioDeviceModuleImpl::Create(3, kWindowsWaveAudio), nullptr);
}

TEST(AudioDeviceModule, SoundCardModuleRunsTheTestDriver) {
  TestDriverConfig card;
  card.speed = 4;
  ScopedDriverRegistry registry(TestDrivers({card}));
  talk_base::scoped_refptr<AudioDeviceModule> module(AudioDeviceModuleImpl::Create(3, kWindowsAsio));
  RecordingTransport engine;
  module->RegisterAudioCallback(&engine);
  ASSERT_EQ(module->Init(), 0);
  EXPECT_TRUE(module->Initialized());
  bool stereo = false;
  EXPECT_EQ(module->StereoPlayout(&stereo), 0);
  EXPECT_TRUE(stereo);
  EXPECT_EQ(module->InitPlayout(), 0);
  EXPECT_EQ(module->InitRecording(), 0);
  EXPECT_EQ(module->StartPlayout(), 0);
  EXPECT_EQ(module->StartRecording(), 0);
  EXPECT_TRUE(module->Recording());
  ASSERT_TRUE(WaitFor([&] { return engine.frames() > 4800; }));
  EXPECT_EQ(module->Process(), 0);
  EXPECT_EQ(module->StopPlayout(), 0);
  EXPECT_EQ(module->Terminate(), 0);
}

TEST(AudioDeviceBuffer, RecordedBlocksUpTo1920StereoFrames) {
  AudioDeviceBuffer buffer;
  std::vector<int16_t> block(2 * 1921, 1);
  EXPECT_EQ(buffer.SetRecordedBuffer(block.data(), 480), -1);  // channels unset
  buffer.SetRecordingChannels(2);
  buffer.SetRecordingSampleRate(48000);
  EXPECT_EQ(buffer.SetRecordedBuffer(block.data(), 1920), 0);
  EXPECT_EQ(buffer.SetRecordedBuffer(block.data(), 1921), -1);
  RecordingTransport engine;
  EXPECT_EQ(buffer.DeliverRecordedData(), 0);  // no transport: nothing, 0
  buffer.RegisterAudioCallback(&engine);
  EXPECT_EQ(buffer.DeliverRecordedData(), 0);
  EXPECT_EQ(engine.frames(), 1920u);
  buffer.SetRecordedSamples(0);
  EXPECT_EQ(buffer.DeliverRecordedData(), -1);
}

TEST(AudioDeviceBuffer, PlayoutLimitsAndShortBlocks) {
  AudioDeviceBuffer buffer;
  EXPECT_EQ(buffer.RequestPlayoutData(480), -1);  // nothing set
  buffer.SetPlayoutChannels(2);
  buffer.SetPlayoutSampleRate(48000);
  EXPECT_EQ(buffer.RequestPlayoutData(1921), -1);
  std::vector<int16_t> out(2 * 1920, 77);
  EXPECT_EQ(buffer.RequestPlayoutData(480), 0);  // no transport: silence
  EXPECT_EQ(buffer.GetPlayoutData(out.data()), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[959], 0);
  EXPECT_EQ(out[960], 77);

  RecordingTransport engine;
  engine.shortBy_ = 100;
  buffer.RegisterAudioCallback(&engine);
  EXPECT_EQ(buffer.RequestPlayoutData(1920), 1820);
  std::fill(out.begin(), out.end(), 77);
  EXPECT_EQ(buffer.GetPlayoutData(out.data()), 1820);
  for (size_t i = 2 * 1820; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST(AudioDeviceBuffer, OneChannelOfAStereoRecording) {
  AudioDeviceBuffer buffer;
  buffer.SetRecordingChannels(2);
  buffer.SetRecordingSampleRate(48000);
  buffer.SetRecordingChannel(kChannelRight);
  RecordingTransport engine;
  buffer.RegisterAudioCallback(&engine);
  int16_t block[] = {1, 2, 3, 4};
  buffer.SetRecordedBuffer(block, 2);
  buffer.DeliverRecordedData();
  auto left = engine.Channel(0, 0, 2);
  EXPECT_EQ(left, (std::vector<double>{2, 4}));
}

TEST(AudioDeviceModule, RawFileRecordingKeepsWhatWasRecordedAndPlayed) {
  TestDriverConfig card;
  card.timer = false;
  ScopedDriverRegistry registry(TestDrivers({card}));
  TempDir dir;
  talk_base::scoped_refptr<AudioDeviceModule> module(AudioDeviceModuleImpl::Create(3, kWindowsAsio));
  RecordingTransport engine;
  module->RegisterAudioCallback(&engine);
  EXPECT_EQ(module->StartRawInputFileRecording((dir.path() + "/in.pcm").c_str()), -1);  // not initialised
  ASSERT_EQ(module->Init(), 0);
  ASSERT_EQ(module->StartRawInputFileRecording((dir.path() + "/in.pcm").c_str()), 0);
  ASSERT_EQ(module->StartRawOutputFileRecording((dir.path() + "/out.pcm").c_str()), 0);
  EXPECT_EQ(module->StartRawOutputFileRecording((dir.path() + "/missing/out.pcm").c_str()), -1);
  ASSERT_EQ(module->StartRawOutputFileRecording((dir.path() + "/out.pcm").c_str()), 0);
  ASSERT_EQ(module->StartPlayout(), 0);
  TestDriver* driver = TestDriverInstance(TestClassId(1));
  for (int i = 0; i < 10; ++i) driver->Tick();
  EXPECT_EQ(module->StopRawInputFileRecording(), 0);
  EXPECT_EQ(module->StopRawOutputFileRecording(), 0);
  driver->Tick();  // after the stop: not written
  std::string in = ReadFile(dir.path() + "/in.pcm"), out = ReadFile(dir.path() + "/out.pcm");
  ASSERT_EQ(in.size(), 10u * 480 * 4);
  ASSERT_EQ(out.size(), 10u * 480 * 4);
  // The input file holds what the engine received.
  auto left = engine.Channel(0, 0, 4800);
  const auto* samples = reinterpret_cast<const int16_t*>(in.data());
  for (size_t i = 0; i < 4800; ++i) ASSERT_EQ(samples[2 * i], left[i]) << i;
  // The output file holds the engine's tone.
  const auto* played = reinterpret_cast<const int16_t*>(out.data());
  EXPECT_EQ(played[2 * 100], std::lrint(16000 * std::sin(2 * M_PI * 1000 * 100 / 48000.0)));
  module->Terminate();
}
