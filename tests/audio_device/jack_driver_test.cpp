// The shipped JACK driver against a real JACK server (dummy backend, own
// server name), loaded through the registry and driven by the device.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <thread>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_windows_asio.h"
#include "kit/invoke.h"
#include "kit/thread.h"
#include "tests/audio_device/audio_test_helpers.h"
#include "tests/audio_device/jack_server.h"

using namespace bm::test;
using webrtc::AudioDeviceWindowsAsio;

namespace {

constexpr const char* kJackClassId = "{b3a5e7c1-4d2f-4a8b-9c61-0f2e8d7a5b34}";

struct JackCase {
  int rate;
  int period;
  long hostBuffer;  // the device's buffer: the period, or a part of it
};

class JackDriverTest : public ::testing::TestWithParam<JackCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jackd_.Start()) << jackd_.log();
    registry_ = std::make_unique<ScopedDriverRegistry>(
        std::vector<ScopedDriverRegistry::Entry>{{"JACK", "JACK", kJackClassId, BM_JACK_DRIVER_PATH}});
  }

  void TearDown() override {
    registry_.reset();
    jackd_.Stop();
  }

  JackServer jackd_{GetParam().rate, GetParam().period};
  ScopedEnv server_env_{"JACK_DEFAULT_SERVER", jackd_.name()};
  std::unique_ptr<ScopedDriverRegistry> registry_;
};

// Connects one port to another through a patch client of the test's own.
// A server busy with another client's registration may refuse a new client
// for a moment, so opening is retried.
bool Connect(const std::string& from, const std::string& to) {
  jack_client_t* patch = nullptr;
  WaitFor(
      [&] {
        jack_status_t status;
        patch = jack_client_open("bmtest_patch", JackNoStartServer, &status);
        return patch != nullptr;
      },
      std::chrono::seconds(5));
  if (!patch) return false;
  bool ok = jack_connect(patch, from.c_str(), to.c_str()) == 0;
  jack_client_close(patch);
  return ok;
}

TEST_P(JackDriverTest, ListedLoadedStartedLoopsAudioBackAndStops) {
  const JackCase& c = GetParam();
  ASSERT_TRUE(AudioDeviceWindowsAsio::AsioDriversAreAvailable());
  talk_base::Thread owner;
  owner.Start();
  webrtc::AudioDeviceBuffer buffer;
  RecordingTransport engine(48000 * 3);
  buffer.RegisterAudioCallback(&engine);
  EventLog events;
  {
    AudioDeviceWindowsAsio device(1);
    device.AttachAudioBuffer(&buffer);
    device.SetObserver(&events);
    auto* drivers = device.GetAvailableDrivers();
    ASSERT_EQ(drivers->size(), 1u);
    EXPECT_EQ((*drivers)[0].name, "JACK");
    EXPECT_EQ(device.GetSelectedDriver(), 0);

    struct Call : talk_base::MessageHandler {
      std::function<void()> f;
      void OnMessage(talk_base::Message*) override { f(); }
    } call;
    int32_t init = -1;
    call.f = [&] {
      init = device.Init();
      device.InitPlayout();
      device.InitRecording();
    };
    owner.Send(&call);
    ASSERT_EQ(init, 0);
    EXPECT_EQ(events.events(), std::vector<std::string>{"initialized"});
    EXPECT_EQ(device.CardSampleRate(), c.rate);
    EXPECT_EQ(device.BufferSize(), c.hostBuffer);
    auto names = device.GetChannelNames(true, true);
    EXPECT_EQ(names[0], "capture_1");
    EXPECT_EQ(names[1], "capture_2");
    EXPECT_EQ(names[2], "playback_1");
    EXPECT_EQ(names[3], "playback_2");

    ASSERT_EQ(device.StartPlayout(), 0);
    ASSERT_TRUE(device.Playing());
    ASSERT_TRUE(Connect("brindlemoor:playback_1", "brindlemoor:capture_1"));
    ASSERT_TRUE(Connect("brindlemoor:playback_2", "brindlemoor:capture_2"));
    size_t from = engine.frames();
    ASSERT_TRUE(WaitFor([&] { return engine.frames() >= from + 48000; }, std::chrono::seconds(15)));
    EXPECT_EQ(device.StopPlayout(), 0);
    EXPECT_FALSE(device.Playing());
    EXPECT_FALSE(engine.badFormat());

    // The engine's tone came back through the server (float samples both
    // ways, resampled both ways at 44100 Hz).
    auto left = engine.Channel(0, from + 24000, from + 48000);
    auto right = engine.Channel(1, from + 24000, from + 48000);
    EXPECT_NEAR(EstimateHz(left, 48000), 1000, 3);
    EXPECT_NEAR(EstimateHz(right, 48000), 2000, 6);
    EXPECT_NEAR(Rms(left), 16000 / std::sqrt(2.0), 16000 * 0.05);
    EXPECT_LT(WorstDiscontinuity(left, 1000, 48000, 16000), 0.2);

    EXPECT_EQ(device.Terminate(), 0);
    EXPECT_FALSE(device.Initialized());
  }
  owner.Stop();
}

// The server stops while the device plays: the driver asks its host for a
// reset, which finds no server and reports on the owner thread that no
// driver works; the device plays no more. Once a server is back, a reset
// tries the driver again (it was marked as failed), and it plays.
TEST(JackServerLossTest, AServerThatStopsIsReportedAndAResetOpensTheNextOne) {
  JackServer jackd;
  ScopedEnv serverEnv("JACK_DEFAULT_SERVER", jackd.name());
  ASSERT_TRUE(jackd.Start()) << jackd.log();
  ScopedDriverRegistry registry({{"JACK", "JACK", kJackClassId, BM_JACK_DRIVER_PATH}});
  ASSERT_TRUE(AudioDeviceWindowsAsio::AsioDriversAreAvailable());
  talk_base::Thread owner;
  ASSERT_TRUE(owner.Start());
  webrtc::AudioDeviceBuffer buffer;
  RecordingTransport engine(48000 * 30);
  buffer.RegisterAudioCallback(&engine);
  {
    AudioDeviceWindowsAsio device(1);
    device.AttachAudioBuffer(&buffer);
    OwnerThreadObserver events(device, owner);
    device.SetObserver(&events);
    ASSERT_EQ(talk_base::Invoke(&owner, [&] {
                int32_t init = device.Init();
                device.InitPlayout();
                device.InitRecording();
                return init;
              }),
              0);
    ASSERT_TRUE(device.Playing());
    size_t frames = engine.frames();
    ASSERT_TRUE(WaitFor([&] { return engine.frames() > frames + 4800; }, std::chrono::seconds(10)));

    jackd.Stop();
    ASSERT_TRUE(WaitFor([&] { return events.events().size() >= 3; }, std::chrono::seconds(10)))
        << "the server's end was not reported";
    EXPECT_EQ(events.events(), (std::vector<std::string>{"initialized", "failed 0", "failed -1"}));
    EXPECT_FALSE(events.elsewhere());
    EXPECT_FALSE(device.Playing());
    EXPECT_FALSE(device.Initialized());

    ASSERT_TRUE(jackd.Start()) << jackd.log();
    EXPECT_EQ(talk_base::Invoke(&owner, [&] { return device.Reset(); }), 0);
    EXPECT_EQ(events.events(), (std::vector<std::string>{"initialized", "failed 0", "failed -1", "initialized"}));
    EXPECT_FALSE(events.elsewhere());
    EXPECT_TRUE(device.Playing());
    EXPECT_TRUE((*device.GetAvailableDrivers())[0].available);
    frames = engine.frames();
    EXPECT_TRUE(WaitFor([&] { return engine.frames() > frames + 4800; }, std::chrono::seconds(10)));
    talk_base::Invoke(&owner, [&] { return device.Terminate(); });
  }
  owner.Stop();
}

// Whatever period the server runs, the device gets buffers of the whole
// period (periods not a multiple of 256 frames, or longer than 10 ms,
// included); a period longer than 1024 frames comes in equal parts.
INSTANTIATE_TEST_SUITE_P(Server, JackDriverTest,
                         ::testing::Values(JackCase{48000, 128, 128}, JackCase{48000, 256, 256},
                                           JackCase{44100, 441, 441}, JackCase{48000, 480, 480},
                                           JackCase{48000, 600, 600}, JackCase{48000, 960, 960},
                                           JackCase{48000, 1024, 1024}, JackCase{48000, 2048, 1024}),
                         [](const auto& info) {
                           return "Rate" + std::to_string(info.param.rate) + "Period" +
                                  std::to_string(info.param.period);
                         });

}  // namespace
