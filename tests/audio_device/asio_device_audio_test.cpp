// The sound-card device's audio path on real threads: the test driver's
// timer thread calls the buffer switch, the engine side records and plays.
#include <gtest/gtest.h>

#include <thread>

#include "audio_device/asio_sample_conversion.h"
#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_windows_asio.h"
#include "kit/thread.h"
#include "tests/audio_device/audio_test_helpers.h"

using namespace bm::test;
using webrtc::AudioDeviceWindowsAsio;

namespace {

// A device on a test driver, initialised and playing on a kit thread of its
// own (the owner), with the recording engine side attached.
class AsioAudioTest : public ::testing::Test {
 protected:
  void Open(const TestDriverConfig& config, bool start = true) {
    registry_ = std::make_unique<ScopedDriverRegistry>(TestDrivers({config}));
    owner_.SetName("asio_owner");
    owner_.Start();
    device_ = std::make_unique<AudioDeviceWindowsAsio>(1);
    device_->AttachAudioBuffer(&buffer_);
    buffer_.RegisterAudioCallback(&engine_);
    device_->SetObserver(&events_);
    RunOnOwner([&] {
      ASSERT_EQ(device_->Init(), 0);
      device_->InitPlayout();
      device_->InitRecording();
    });
    driver_ = TestDriverInstance(TestClassId(1));
    ASSERT_NE(driver_, nullptr);
    if (start) {
      // From the test's thread: sent to the owner, which starts the driver.
      ASSERT_EQ(device_->StartPlayout(), 0);
      ASSERT_TRUE(device_->Playing());
    }
  }

  void RunOnOwner(std::function<void()> f) {
    struct Call : talk_base::MessageHandler {
      std::function<void()> f;
      void OnMessage(talk_base::Message*) override { f(); }
    } call;
    call.f = std::move(f);
    owner_.Send(&call);
  }

  void TearDown() override {
    if (device_) {
      EXPECT_EQ(device_->Terminate(), 0);  // sent to the owner, waits
      EXPECT_FALSE(device_->Initialized());
      device_.reset();
    }
    owner_.Stop();
  }

  std::unique_ptr<ScopedDriverRegistry> registry_;
  talk_base::Thread owner_;
  webrtc::AudioDeviceBuffer buffer_;
  RecordingTransport engine_{48000 * 2};
  EventLog events_;
  std::unique_ptr<AudioDeviceWindowsAsio> device_;
  TestDriver* driver_ = nullptr;
};

TestDriverConfig Card(double rate, long bufferSize, long type) {
  TestDriverConfig c;
  c.rates = {rate};
  c.rate = rate;
  c.preferredSize = bufferSize;
  c.sampleType = type;
  c.speed = 4;  // real threads, four times real time
  c.recordFrames = static_cast<size_t>(rate);
  return c;
}

// Output channel c of the driver as 16-bit values, from its own format.
std::vector<double> DriverOutput(TestDriver* driver, size_t c, long type) {
  std::vector<double> out;
  size_t frames = driver->recordedFrames();
  std::vector<int16_t> s(frames);
  webrtc::CardToInt16(type, s.data(), driver->recordedOutput(c).data(), frames);
  out.assign(s.begin(), s.end());
  return out;
}

struct CaptureCase {
  double rate;
  long bufferSize;
  long type;
};

class AsioCaptureTest : public AsioAudioTest, public ::testing::WithParamInterface<CaptureCase> {};

// A tone captured at the card's rate reaches the engine as continuous
// 48000 Hz stereo: right frequency, right level, no frame dropped or repeated.
TEST_P(AsioCaptureTest, ToneReachesTheEngineContinuouslyAt48000) {
  const CaptureCase& c = GetParam();
  Open(Card(c.rate, c.bufferSize, c.type));
  ASSERT_TRUE(WaitFor([&] { return engine_.frames() >= 48000; }, std::chrono::seconds(20)));
  EXPECT_EQ(device_->StopPlayout(), 0);
  EXPECT_FALSE(engine_.badFormat());

  // Skip the resampler's start-up.
  auto left = engine_.Channel(0, 2400, 48000);
  auto right = engine_.Channel(1, 2400, 48000);
  const double amplitude = 0.5 * 32767;
  EXPECT_NEAR(EstimateHz(left, 48000), 1000, 2);
  EXPECT_NEAR(EstimateHz(right, 48000), 2000, 4);
  EXPECT_NEAR(Rms(left), amplitude / std::sqrt(2.0), amplitude * 0.03);
  EXPECT_LT(WorstDiscontinuity(left, 1000, 48000, amplitude), 0.2);
  EXPECT_LT(WorstDiscontinuity(right, 2000, 48000, amplitude), 0.2);

  // Frames delivered match the card's frames at the engine's rate.
  double cardFrames = static_cast<double>(driver_->buffersDone()) * c.bufferSize;
  double expected = cardFrames * 48000 / c.rate;
  EXPECT_NEAR(static_cast<double>(engine_.frames()), std::min(expected, 96000.0), 60);
}

INSTANTIATE_TEST_SUITE_P(Rates, AsioCaptureTest,
                         ::testing::Values(CaptureCase{48000, 480, ASIOSTInt16LSB},
                                           CaptureCase{48000, 256, ASIOSTInt32LSB},
                                           CaptureCase{44100, 441, ASIOSTInt24LSB},
                                           CaptureCase{44100, 256, ASIOSTFloat32LSB}),
                         [](const auto& info) {
                           return "Rate" + std::to_string(static_cast<int>(info.param.rate)) + "Buffer" +
                                  std::to_string(info.param.bufferSize) + "Type" + std::to_string(info.param.type);
                         });

struct PlayoutCase {
  double rate;
  long bufferSize;
  long type;
};

class AsioPlayoutTest : public AsioAudioTest, public ::testing::WithParamInterface<PlayoutCase> {};

// The engine's tone reaches the driver's output buffers in the driver's own
// sample format, continuous at the card's rate.
TEST_P(AsioPlayoutTest, EngineToneReachesTheDriverInItsFormat) {
  const PlayoutCase& c = GetParam();
  Open(Card(c.rate, c.bufferSize, c.type));
  ASSERT_TRUE(WaitFor([&] { return driver_->recordedFrames() >= static_cast<size_t>(c.rate) / 2; },
                      std::chrono::seconds(20)));
  EXPECT_EQ(device_->StopPlayout(), 0);

  auto left = DriverOutput(driver_, 0, c.type);
  auto right = DriverOutput(driver_, 1, c.type);
  size_t skip = static_cast<size_t>(c.rate) / 20;
  left.erase(left.begin(), left.begin() + skip);
  right.erase(right.begin(), right.begin() + skip);
  EXPECT_NEAR(EstimateHz(left, c.rate), 1000, 2);
  EXPECT_NEAR(EstimateHz(right, c.rate), 2000, 4);
  EXPECT_NEAR(Rms(left), 16000 / std::sqrt(2.0), 16000 * 0.03);
  EXPECT_LT(WorstDiscontinuity(left, 1000, c.rate, 16000), 0.2);
  EXPECT_LT(WorstDiscontinuity(right, 2000, c.rate, 16000), 0.2);

  if (c.rate == 48000) {
    // At the engine's rate the samples are the engine's, bit for bit.
    uint64_t n = static_cast<uint64_t>(skip) + 100;
    double t = static_cast<double>(n) / 48000;
    EXPECT_EQ(left[100], std::lrint(16000 * std::sin(2 * M_PI * 1000 * t)));
    // The engine is asked for exactly the buffer size.
    EXPECT_EQ(engine_.playFramesAsked(), static_cast<uint64_t>(engine_.playRequests()) * c.bufferSize);
  } else {
    // On average 48000/44100 engine frames per card frame, none dropped.
    double cardFrames = static_cast<double>(driver_->buffersDone()) * c.bufferSize;
    EXPECT_NEAR(static_cast<double>(engine_.playFramesAsked()), cardFrames * 48000 / 44100, 600);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, AsioPlayoutTest,
                         ::testing::Values(PlayoutCase{48000, 480, ASIOSTInt16LSB},
                                           PlayoutCase{48000, 480, ASIOSTInt32LSB},
                                           PlayoutCase{48000, 240, ASIOSTFloat32LSB},
                                           PlayoutCase{48000, 480, ASIOSTFloat64LSB},
                                           PlayoutCase{44100, 441, ASIOSTInt24LSB},
                                           PlayoutCase{44100, 256, ASIOSTFloat32LSB}),
                         [](const auto& info) {
                           return "Rate" + std::to_string(static_cast<int>(info.param.rate)) + "Buffer" +
                                  std::to_string(info.param.bufferSize) + "Type" + std::to_string(info.param.type);
                         });

TEST_F(AsioAudioTest, At44100With441FramesTheEngineIsAskedFor480) {
  auto card = Card(44100, 441, ASIOSTInt16LSB);
  card.timer = false;
  Open(card);
  for (int i = 0; i < 50; ++i) driver_->Tick();
  EXPECT_EQ(engine_.playFramesAsked(), static_cast<uint64_t>(engine_.playRequests()) * 480);
}

class AsioUnreadableFormatTest : public AsioAudioTest, public ::testing::WithParamInterface<long> {};

TEST_P(AsioUnreadableFormatTest, CapturesSilenceAndPlaysSilence) {
  const long type = GetParam();
  auto card = Card(48000, 480, type);
  card.timer = false;
  Open(card);
  driver_->ScribbleOutputs();
  for (int i = 0; i < 20; ++i) driver_->Tick();
  auto captured = engine_.Channel(0, 0, engine_.frames());
  ASSERT_EQ(captured.size(), 20u * 480);
  EXPECT_EQ(Rms(captured), 0);
  // The outputs were cleared with the type's width, never left as they were.
  for (size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(driver_->recordedOutput(c).size(), webrtc::SampleTypeWidth(type) * card.recordFrames);
    for (size_t i = 0; i < webrtc::SampleTypeWidth(type) * 20 * 480; ++i) {
      ASSERT_EQ(driver_->recordedOutput(c)[i], 0) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Types, AsioUnreadableFormatTest,
                         ::testing::Values(static_cast<long>(ASIOSTInt16MSB), static_cast<long>(ASIOSTInt24MSB),
                                           static_cast<long>(ASIOSTFloat32MSB), static_cast<long>(ASIOSTFloat64MSB)));

TEST_F(AsioAudioTest, TheRestOfAShortPlayoutBlockIsSilence) {
  auto card = Card(48000, 480, ASIOSTInt16LSB);
  card.timer = false;
  Open(card);
  engine_.shortBy_ = 80;
  driver_->Tick();
  auto out = DriverOutput(driver_, 0, ASIOSTInt16LSB);
  ASSERT_EQ(out.size(), 480u);
  for (size_t i = 400; i < 480; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_NE(Rms({out.begin(), out.begin() + 400}), 0);
}

TEST_F(AsioAudioTest, ChannelNamesAndNotConnectedCount) {
  auto card = Card(48000, 480, ASIOSTInt16LSB);
  card.timer = false;
  card.inputNames = {"Input 1 (Not Connected)", "in 2 disconnected, not in use", "Input 3 Connected",
                     "NOT in use"};
  card.outputNames = {"Out 1", "OUT 2 (not CONNECTED)"};
  Open(card, false);
  auto inputs = device_->GetChannelNames(true, false);
  EXPECT_EQ(inputs, (std::map<int, std::string>{{0, "Input 1 (Not Connected)"},
                                                {1, "in 2 disconnected, not in use"},
                                                {2, "Input 3 Connected"},
                                                {3, "NOT in use"}}));
  auto outputs = device_->GetChannelNames(false, true);
  EXPECT_EQ(outputs, (std::map<int, std::string>{{4, "Out 1"}, {5, "OUT 2 (not CONNECTED)"}}));
  // Counted whatever the flags: three names say they are not connected.
  EXPECT_EQ(events_.events(), (std::vector<std::string>{"initialized", "not connected 3", "not connected 3"}));
}

TEST_F(AsioAudioTest, ChannelChoiceIsValidatedAndReportsNotConnectedPairs) {
  auto card = Card(48000, 480, ASIOSTInt16LSB);
  card.timer = false;
  card.inputNames = {"In 1 not connected", "In 2 not connected", "In 3"};
  card.outputNames = {"Out 1", "Out 2"};
  Open(card, false);
  int il, ir, ol, orr;

  device_->SetSoundCardChannels(0, 1, 3, 4);
  device_->GetSoundCardChannels(il, ir, ol, orr);
  EXPECT_EQ(std::vector<int>({il, ir, ol, orr}), std::vector<int>({0, 1, 3, 4}));
  EXPECT_EQ(events_.events().back(), "selected not connected");

  size_t before = events_.events().size();
  device_->SetSoundCardChannels(2, 1, 4, 3);  // only one input not connected
  device_->GetSoundCardChannels(il, ir, ol, orr);
  EXPECT_EQ(std::vector<int>({il, ir, ol, orr}), std::vector<int>({2, 1, 4, 3}));
  EXPECT_EQ(events_.events().size(), before);

  // Out of range, or an output given as input: refused, choice kept.
  for (auto bad : {std::vector<int>{0, 1, 3, 5}, std::vector<int>{3, 1, 3, 4}, std::vector<int>{-1, 1, 3, 4},
                   std::vector<int>{0, 1, 2, 4}}) {
    device_->SetSoundCardChannels(bad[0], bad[1], bad[2], bad[3]);
    device_->GetSoundCardChannels(il, ir, ol, orr);
    EXPECT_EQ(std::vector<int>({il, ir, ol, orr}), std::vector<int>({2, 1, 4, 3}));
  }
  EXPECT_EQ(events_.events().size(), before);
}

TEST_F(AsioAudioTest, ChosenInputsAreTheOnesCaptured) {
  auto card = Card(48000, 480, ASIOSTInt16LSB);
  card.timer = false;
  card.inputNames = {"A", "B", "C"};
  Open(card);
  device_->SetSoundCardChannels(2, 0, 3, 4);
  for (int i = 0; i < 10; ++i) driver_->Tick();
  auto left = engine_.Channel(0, 0, engine_.frames());
  auto right = engine_.Channel(1, 0, engine_.frames());
  EXPECT_NEAR(EstimateHz(left, 48000), 3000, 10);   // input 3 carries 3 x 1000 Hz
  EXPECT_NEAR(EstimateHz(right, 48000), 1000, 10);  // input 1
}

TEST_F(AsioAudioTest, OutputReadyIsUsedWhenTheDriverWantsIt) {
  auto card = Card(48000, 480, ASIOSTInt16LSB);
  card.timer = false;
  card.outputReady = true;
  Open(card);
  for (int i = 0; i < 5; ++i) driver_->Tick();
  EXPECT_EQ(driver_->outputReadyCalls(), 5);
  device_->ShowControlPanel();
  EXPECT_EQ(driver_->controlPanelCalls(), 1);
}

TEST_F(AsioAudioTest, DriverMessages) {
  auto card = Card(48000, 480, ASIOSTInt16LSB);
  card.timer = false;
  Open(card, false);
  struct Case {
    long selector, value, answer;
  } cases[] = {{kAsioSelectorSupported, kAsioEngineVersion, 1},
               {kAsioSelectorSupported, kAsioResetRequest, 0},
               {kAsioSelectorSupported, 10, 1},
               {kAsioSelectorSupported, 9, 0},
               {kAsioEngineVersion, 0, 2},
               {kAsioResyncRequest, 0, 1},
               {kAsioLatenciesChanged, 0, 1},
               {kAsioSupportsTimeInfo, 0, 1},
               {kAsioSupportsTimeCode, 0, 0},
               {99, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(driver_->SendMessage(c.selector, c.value), c.answer) << c.selector << " " << c.value;
  }
}

// A reset asked for by the driver on its own thread answers at once and runs
// on the owner thread; the observer hears that the device is ready again and
// playing resumes.
TEST_F(AsioAudioTest, ResetFromTheDriverThreadRunsOnTheOwner) {
  Open(Card(48000, 480, ASIOSTInt16LSB));
  ASSERT_TRUE(WaitFor([&] { return engine_.frames() > 4800; }));
  long answer = -1;
  std::thread driverThread([&] { answer = driver_->SendMessage(kAsioResetRequest, 0); });
  driverThread.join();
  EXPECT_EQ(answer, 1);
  ASSERT_TRUE(WaitFor([&] { return events_.events().size() == 2; }));
  EXPECT_EQ(events_.events(), (std::vector<std::string>{"initialized", "initialized"}));
  // The device tells it is ready before it starts the driver again.
  EXPECT_TRUE(WaitFor([&] { return device_->Playing(); }));
  // A new driver object runs after the reset.
  TestDriver* fresh = TestDriverInstance(TestClassId(1));
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(WaitFor([&] { return fresh->buffersDone() > 10; }));
}

// Resets asked for back to back from a thread that is not a kit thread: the
// second is asked for while the owner may be running the first, whose Init
// names the owner again. Both run on the owner and playing resumes.
TEST_F(AsioAudioTest, ResetsAskedForWhileTheOwnerResetsAllRunThere) {
  Open(Card(48000, 480, ASIOSTInt16LSB));
  ASSERT_TRUE(WaitFor([&] { return engine_.frames() > 4800; }));
  std::thread driverThread([&] {
    EXPECT_EQ(device_->Reset(), 0);
    EXPECT_EQ(device_->Reset(), 0);
  });
  driverThread.join();
  ASSERT_TRUE(WaitFor([&] { return events_.events().size() == 3; }));
  EXPECT_EQ(events_.events(), (std::vector<std::string>(3, "initialized")));
  // The device tells it is ready before it starts the driver again.
  EXPECT_TRUE(WaitFor([&] { return device_->Playing(); }));
  TestDriver* fresh = TestDriverInstance(TestClassId(1));
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(WaitFor([&] { return fresh->buffersDone() > 10; }));
}

// Stop and terminate asked for on another thread wait for the owner to have
// done them: when they return, no buffer switch runs any more.
TEST_F(AsioAudioTest, StopFromAnotherThreadWaitsForTheOwner) {
  Open(Card(48000, 480, ASIOSTInt16LSB));
  ASSERT_TRUE(WaitFor([&] { return engine_.frames() > 4800; }));
  int32_t result = -1;
  std::thread other([&] { result = device_->StopPlayout(); });
  other.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(device_->Playing());
  EXPECT_FALSE(driver_->running());
  long blocks = engine_.blocks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engine_.blocks(), blocks);
}

TEST_F(AsioAudioTest, StopThatFailsKeepsPlaying) {
  auto card = Card(48000, 480, ASIOSTInt16LSB);
  card.stopError = ASE_HWMalfunction;
  Open(card);
  EXPECT_EQ(device_->StopPlayout(), -1);
  EXPECT_TRUE(device_->Playing());
  // Terminate still releases the driver (its buffers go only after the
  // callbacks can no longer run).
}

TEST_F(AsioAudioTest, StartErrorLeavesTheDeviceStopped) {
  auto card = Card(48000, 480, ASIOSTInt16LSB);
  card.startError = ASE_HWMalfunction;
  Open(card, false);
  EXPECT_EQ(device_->StartPlayout(), -1);
  EXPECT_FALSE(device_->Playing());
}

TEST_F(AsioAudioTest, StartPlayoutInitialisesAfterATerminate) {
  Open(Card(48000, 480, ASIOSTInt16LSB), false);
  EXPECT_EQ(device_->Terminate(), 0);
  EXPECT_FALSE(device_->Initialized());
  EXPECT_EQ(device_->StopPlayout(), 0);
  EXPECT_EQ(device_->StartPlayout(), 0);
  EXPECT_TRUE(device_->Initialized());
  EXPECT_TRUE(device_->Playing());
}

TEST(AsioDeviceDestruction, DestroyedWhilePlayingOnTheOwnerStopsTheDriverFirst) {
  TestDriverConfig card;
  card.speed = 8;
  ScopedDriverRegistry registry(TestDrivers({card}));
  webrtc::AudioDeviceBuffer buffer;
  RecordingTransport engine;
  buffer.RegisterAudioCallback(&engine);
  {
    AudioDeviceWindowsAsio device(1);
    device.AttachAudioBuffer(&buffer);
    ASSERT_EQ(device.StartPlayout(), 0);  // initialises first, on this thread
    ASSERT_TRUE(WaitFor([&] { return engine.frames() > 4800; }));
  }
  EXPECT_EQ(TestDriverInstance(TestClassId(1)), nullptr);
  EXPECT_EQ(AudioDeviceWindowsAsio::Instance(), nullptr);
}

}  // namespace
