// The PulseAudio device against a real server with a null sink of the
// test's own: what the device plays comes back from the sink's monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_linux_pulse.h"
#include "audio_device/audio_device_module.h"
#include "kit/invoke.h"
#include "kit/thread.h"
#include "tests/audio_device/audio_test_helpers.h"
#include "tests/audio_device/pulse_server.h"

using namespace bm::test;

namespace {

// Starts playout and recording from inside the notification, on the thread
// that completed the initialisation, as the session controller does.
class StartingObserver : public EventLog {
 public:
  webrtc::AudioDeviceModule* module = nullptr;
  int32_t startPlayout = -1, startRecording = -1;
  void OnAudioDeviceInitialized() override {
    EventLog::OnAudioDeviceInitialized();
    startPlayout = module->StartPlayout();
    startRecording = module->StartRecording();
  }
};

// An engine that can hold the capture thread inside its call, as a slow
// engine would: the source's audio then piles up in the stream.
class HoldingTransport : public RecordingTransport {
 public:
  using RecordingTransport::RecordingTransport;
  int32_t RecordedDataIsAvailable(const void* samples, uint32_t nSamples, uint8_t bytesPerFrame, uint8_t channels,
                                  uint32_t rate, uint32_t playDelay, int32_t clockDrift, uint32_t micLevel,
                                  bool keyPressed, uint32_t& newMicLevel) override {
    int32_t result = RecordingTransport::RecordedDataIsAvailable(samples, nSamples, bytesPerFrame, channels, rate,
                                                                 playDelay, clockDrift, micLevel, keyPressed,
                                                                 newMicLevel);
    const long call = calls_.fetch_add(1) + 1;
    while (call >= holdAt_.load()) {
      held_.store(call);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result;
  }
  // Holds the thread in its next call (the one it is held in lets it go);
  // true once it is held there.
  bool HoldNext() {
    const long next = calls_.load() + 1;
    holdAt_.store(next);
    return WaitFor([&] { return held_.load() >= next; }, std::chrono::seconds(10));
  }
  void Release() { holdAt_.store(std::numeric_limits<long>::max()); }

 private:
  std::atomic<long> calls_{0};
  std::atomic<long> holdAt_{std::numeric_limits<long>::max()};
  std::atomic<long> held_{0};
};

}  // namespace

TEST(PulseDevice, PlaysAToneThatComesBackFromTheMonitorInTenMillisecondBlocks) {
  ScopedPulseServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  talk_base::scoped_refptr<webrtc::AudioDeviceModule> module(
      webrtc::AudioDeviceModuleImpl::Create(0, webrtc::kLinuxPulseAudio));
  ASSERT_TRUE(module.get());
  webrtc::AudioLayer layer;
  module->ActiveAudioLayer(&layer);
  EXPECT_EQ(layer, webrtc::kLinuxPulseAudio);
  webrtc::AudioDeviceGeneric* device = module->GetAudioDevice();
  EXPECT_EQ(device->GetAudioLayer(), webrtc::kLinuxPulseAudio);

  RecordingTransport engine(48000 * 3);
  module->RegisterAudioCallback(&engine);
  StartingObserver observer;
  observer.module = module.get();
  device->SetObserver(&observer);
  ASSERT_EQ(module->Init(), 0);
  ASSERT_EQ(module->SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(module->SetRecordingDevice(uint16_t{0}), 0);
  ASSERT_EQ(module->InitPlayout(), 0);
  EXPECT_TRUE(observer.events().empty());
  ASSERT_EQ(module->InitRecording(), 0);
  EXPECT_EQ(observer.events(), std::vector<std::string>{"initialized"});
  EXPECT_EQ(observer.startPlayout, 0);
  EXPECT_EQ(observer.startRecording, 0);
  EXPECT_TRUE(module->Playing());
  EXPECT_TRUE(module->Recording());
  // Initialising an initialised side again changes nothing and tells nobody.
  EXPECT_EQ(module->InitPlayout(), -1);  // it is running now

  // The server's clock paces both threads: report the block rate once the
  // streams run (printed, not asserted: it is the server's timing).
  ASSERT_TRUE(WaitFor([&] { return engine.frames() >= 24000; }, std::chrono::seconds(20)));
  auto t0 = std::chrono::steady_clock::now();
  long blocks0 = engine.blocks(), plays0 = engine.playRequests();
  ASSERT_TRUE(WaitFor([&] { return engine.frames() >= 48000 * 2; }, std::chrono::seconds(20)));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long blocks = engine.blocks() - blocks0, plays = engine.playRequests() - plays0;
  RecordProperty("capture_blocks_per_second", std::to_string(blocks / seconds));
  RecordProperty("playout_blocks_per_second", std::to_string(plays / seconds));
  std::printf("capture %.1f, playout %.1f blocks of 10 ms per second\n", blocks / seconds, plays / seconds);

  EXPECT_EQ(module->StopRecording(), 0);
  EXPECT_EQ(module->StopPlayout(), 0);
  EXPECT_FALSE(module->Playing());
  EXPECT_FALSE(module->Recording());
  EXPECT_FALSE(device->PlayoutIsInitialized());

  // Every block the engine got was 10 ms of 48000 Hz stereo.
  EXPECT_EQ(engine.otherBlockSizes(), 0);
  EXPECT_FALSE(engine.badFormat());
  // The engine's tone came back: find where it starts, then check it.
  size_t start = 0;
  auto all = engine.Channel(0, 0, engine.frames());
  while (start < all.size() && std::fabs(all[start]) < 1000) ++start;
  ASSERT_LT(start + 48000, all.size());
  // Checked in 50 ms windows: a machine too busy to wake the playout thread
  // within the 10 ms the stream buffers lets the server play a little
  // silence, which spoils a window but says nothing of the device. A device
  // that mangles its blocks (channels, rate, format, lost or repeated
  // frames) spoils every window.
  constexpr size_t kWindow = 2400;
  int windows = 0, clean = 0;
  std::string spoiled;
  for (size_t at = start + 4800; at + kWindow <= std::min(all.size(), start + 48000 * 3 / 2); at += kWindow) {
    auto left = engine.Channel(0, at, at + kWindow);
    auto right = engine.Channel(1, at, at + kWindow);
    double left_hz = EstimateHz(left, 48000), right_hz = EstimateHz(right, 48000);
    double rms = Rms(left), jump = WorstDiscontinuity(left, 1000, 48000, 16000);
    ++windows;
    if (std::fabs(left_hz - 1000) < 2 && std::fabs(right_hz - 2000) < 4 &&
        std::fabs(rms - 16000 / std::sqrt(2.0)) < 16000 * 0.05 && jump < 0.2) {
      ++clean;
    } else {
      spoiled += " [" + std::to_string(left_hz) + " Hz, " + std::to_string(right_hz) + " Hz, rms " +
                 std::to_string(rms) + ", jump " + std::to_string(jump) + "]";
    }
  }
  std::printf("%d of %d windows of 50 ms clean%s\n", clean, windows, spoiled.c_str());
  ASSERT_GE(windows, 10);
  EXPECT_GE(clean * 2, windows) << spoiled;

  // A second session initialises both sides afresh and tells the observer again.
  observer.module = nullptr;
  device->SetObserver(nullptr);
  ASSERT_EQ(module->InitPlayout(), 0);
  ASSERT_EQ(module->InitRecording(), 0);
  EXPECT_EQ(observer.events().size(), 1u);
  EXPECT_EQ(module->Terminate(), 0);
}

// No server: each side that cannot be opened tells the observer that no
// device works (there is no other to try); a reset tries again, and once the
// server is there it opens both sides and tells the observer as at a start.
TEST(PulseDevice, WithoutAServerInitialisationFailsAndIsReportedAndAResetTriesAgain) {
  TempDir dir;
  ScopedEnv runtime("PULSE_RUNTIME_PATH", dir.path());
  ScopedEnv server("PULSE_SERVER", "unix:" + dir.path() + "/native");
  webrtc::AudioDeviceLinuxPulse device(0);
  webrtc::AudioDeviceBuffer buffer;
  device.AttachAudioBuffer(&buffer);
  EventLog events;
  device.SetObserver(&events);
  EXPECT_EQ(device.Reset(), 0);  // before Init: nothing to open
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(device.Init(), 0);
  EXPECT_EQ(device.InitPlayout(), -1);
  EXPECT_EQ(events.events(), std::vector<std::string>{"failed -1"});
  EXPECT_EQ(device.InitRecording(), -1);
  EXPECT_EQ(events.events(), (std::vector<std::string>{"failed -1", "failed -1"}));
  EXPECT_EQ(device.StartPlayout(), -1);
  // A reset without a server: one report.
  EXPECT_EQ(device.Reset(), -1);
  EXPECT_EQ(events.events().size(), 3u);
  EXPECT_FALSE(device.PlayoutIsInitialized());

  PulseServer pulse(dir.path());
  ASSERT_TRUE(pulse.Start()) << pulse.log();
  EXPECT_EQ(device.Reset(), 0);
  EXPECT_EQ(events.events(), (std::vector<std::string>{"failed -1", "failed -1", "failed -1", "initialized"}));
  EXPECT_TRUE(device.PlayoutIsInitialized());
  EXPECT_TRUE(device.RecordingIsInitialized());
  EXPECT_EQ(device.Terminate(), 0);
  EXPECT_EQ(device.Reset(), 0);  // after Terminate: nothing again
  EXPECT_FALSE(device.PlayoutIsInitialized());
  EXPECT_EQ(events.events().size(), 4u);

  // No driver list or channels here; the sound-card operations do nothing.
  EXPECT_EQ(device.GetAvailableDrivers(), nullptr);
  EXPECT_TRUE(device.GetChannelNames(true, true).empty());
  device.SelectAsioDriver(1);
  device.SetSoundCardChannels(0, 1, 2, 3);
  device.ShowControlPanel();
  EXPECT_EQ(device.GetSelectedDriver(), 0);
}

// A reset of running sides closes them and opens and starts them again.
// Closing a stream is no loss of the server: neither the reset nor the end
// posts a loss to the owner thread (the device runs on it, so whatever its
// calls posted still waits there when they return).
TEST(PulseDevice, AResetOfARunningDeviceStartsItAgainAndNeitherItNorTheEndReportsALoss) {
  ScopedPulseServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  talk_base::Thread owner;
  ASSERT_TRUE(owner.Start());
  webrtc::AudioDeviceBuffer buffer;
  RecordingTransport engine;
  buffer.RegisterAudioCallback(&engine);
  {
    webrtc::AudioDeviceLinuxPulse device(0);
    device.AttachAudioBuffer(&buffer);
    EventLog events;
    device.SetObserver(&events);
    auto postedBy = [&](auto operation) {
      return talk_base::Invoke(&owner, [&] {
        operation();
        return owner.PendingCount();
      });
    };
    const size_t byTheStart = postedBy([&] {
      ASSERT_EQ(device.Init(), 0);
      ASSERT_EQ(device.InitPlayout(), 0);
      ASSERT_EQ(device.InitRecording(), 0);
      ASSERT_EQ(device.StartPlayout(), 0);
      ASSERT_EQ(device.StartRecording(), 0);
    });
    EXPECT_EQ(byTheStart, 0u);
    const size_t byTheReset = postedBy([&] { EXPECT_EQ(device.Reset(), 0); });
    EXPECT_EQ(byTheReset, 0u);
    EXPECT_EQ(events.events(), (std::vector<std::string>{"initialized", "initialized"}));
    EXPECT_TRUE(device.Playing());
    EXPECT_TRUE(device.Recording());
    const size_t frames = engine.frames();
    EXPECT_TRUE(WaitFor([&] { return engine.frames() > frames + 4800; }, std::chrono::seconds(10)));
    const size_t byTheEnd = postedBy([&] { EXPECT_EQ(device.Terminate(), 0); });
    EXPECT_EQ(byTheEnd, 0u);
  }
  owner.Stop();
}

// The server is killed (SIGKILL: its clients are told nothing) while both
// sides run: the loss is logged, both sides are closed on the owner thread
// and the observer hears once that no device works. A reset once a server
// is back opens and starts both sides again. In the second case the engine
// held the capture thread a while, so that its next read came from audio
// that had piled up (the sine source's blocks come in one piece), and holds
// it again after that read: the thread is in the middle of a piece when the
// server goes.
TEST(PulseDevice, AServerKilledWhileRunningIsReportedOnceAndAResetOpensTheNextOne) {
  const struct {
    const char* name;
    std::vector<std::string> modules;
    const char* source;
    bool midPiece;
  } sources[] = {
      {"the sink's monitor", {}, "bmtest_sink.monitor", false},
      {"in the middle of a piece", {"module-sine-source source_name=bmtest_tone rate=48000 frequency=440"},
       "bmtest_tone", true},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    TempDir dir;
    ScopedEnv runtime("PULSE_RUNTIME_PATH", dir.path());
    ScopedEnv server("PULSE_SERVER", "unix:" + dir.path() + "/native");
    ScopedEnv sink("PULSE_SINK", "bmtest_sink");
    ScopedEnv sourceEnv("PULSE_SOURCE", source.source);
    PulseServer pulse(dir.path(), source.modules);
    ASSERT_TRUE(pulse.Start()) << pulse.log();
    LogCapture log;
    talk_base::Thread owner;
    ASSERT_TRUE(owner.Start());
    webrtc::AudioDeviceBuffer buffer;
    HoldingTransport engine(48000 * 30);
    buffer.RegisterAudioCallback(&engine);
    {
      webrtc::AudioDeviceLinuxPulse device(0);
      device.AttachAudioBuffer(&buffer);
      OwnerThreadObserver events(device, owner);
      device.SetObserver(&events);
      talk_base::Invoke(&owner, [&] {
        device.Init();
        device.InitPlayout();
        device.InitRecording();
      });
      ASSERT_TRUE(device.Playing());
      ASSERT_TRUE(device.Recording());
      size_t frames = engine.frames();
      ASSERT_TRUE(WaitFor([&] { return engine.frames() > frames + 4800; }, std::chrono::seconds(10)));
      if (source.midPiece) {
        ASSERT_TRUE(engine.HoldNext());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(engine.HoldNext());
      }

      ASSERT_TRUE(pulse.Kill());
      engine.Release();
      if (!WaitFor([&] { return events.events().size() >= 2; }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "the loss was not reported (or closing the lost streams deadlocked)";
        std::fflush(stdout);
        std::_Exit(1);  // the device's threads cannot be ended any more
      }
      // Both streams failed; a second report would be a second failure.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(events.events(), (std::vector<std::string>{"initialized", "failed -1"}));
      EXPECT_FALSE(events.elsewhere());
      EXPECT_TRUE(log.Contains("AudioDeviceLinuxPulse::OnMessage() - The sound server or device was lost"));
      EXPECT_FALSE(device.Playing());
      EXPECT_FALSE(device.Recording());
      EXPECT_FALSE(device.PlayoutIsInitialized());
      EXPECT_FALSE(device.RecordingIsInitialized());

      ASSERT_TRUE(pulse.Start()) << pulse.log();
      EXPECT_EQ(talk_base::Invoke(&owner, [&] { return device.Reset(); }), 0);
      EXPECT_EQ(events.events(), (std::vector<std::string>{"initialized", "failed -1", "initialized"}));
      EXPECT_TRUE(device.Playing());
      EXPECT_TRUE(device.Recording());
      frames = engine.frames();
      EXPECT_TRUE(WaitFor([&] { return engine.frames() > frames + 4800; }, std::chrono::seconds(10)));
      EXPECT_FALSE(events.elsewhere());
      talk_base::Invoke(&owner, [&] { device.Terminate(); });
    }
    owner.Stop();
  }
}

TEST(PulseDevice, NotifiesOnceWhicheverSideIsInitialisedLast) {
  ScopedPulseServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  webrtc::AudioDeviceLinuxPulse device(0);
  webrtc::AudioDeviceBuffer buffer;
  device.AttachAudioBuffer(&buffer);
  EventLog events;
  device.SetObserver(&events);
  ASSERT_EQ(device.Init(), 0);
  ASSERT_EQ(device.InitRecording(), 0);
  EXPECT_TRUE(events.events().empty());
  ASSERT_EQ(device.InitPlayout(), 0);
  EXPECT_EQ(events.events(), std::vector<std::string>{"initialized"});
  EXPECT_EQ(device.InitPlayout(), 0);  // already initialised: no second notice
  EXPECT_EQ(events.events().size(), 1u);
  // Stopping unstarted sides closes the streams; both initialise afresh.
  EXPECT_EQ(device.StopPlayout(), 0);
  EXPECT_EQ(device.StopRecording(), 0);
  EXPECT_FALSE(device.PlayoutIsInitialized());
  device.SetObserver(nullptr);  // without an observer both succeed silently
  EXPECT_EQ(device.InitPlayout(), 0);
  EXPECT_EQ(device.InitRecording(), 0);
  EXPECT_EQ(events.events().size(), 1u);
  EXPECT_EQ(device.Terminate(), 0);
}

// A source whose latency is far above one block (the server's sine source
// hands its audio over in blocks of about two seconds; network and some
// wireless sources run with tens of milliseconds): its audio reaches the
// engine, and a stop ends the capture thread at once, though it waits in a
// read.
TEST(PulseDevice, ASourceWithLongBlocksIsRecordedAndItsStopReturnsPromptly) {
  ScopedPulseServer server({"module-sine-source source_name=bmtest_tone rate=48000 frequency=440"}, "bmtest_tone");
  ASSERT_TRUE(server.ready()) << server.log();
  LogCapture log;
  webrtc::AudioDeviceLinuxPulse device(0);
  webrtc::AudioDeviceBuffer buffer;
  device.AttachAudioBuffer(&buffer);
  RecordingTransport engine(48000 * 8);
  buffer.RegisterAudioCallback(&engine);
  ASSERT_EQ(device.Init(), 0);
  ASSERT_EQ(device.InitRecording(), 0);
  ASSERT_EQ(device.StartRecording(), 0);
  ASSERT_TRUE(WaitFor([&] { return engine.frames() >= 48000; }, std::chrono::seconds(15)))
      << "frames recorded: " << engine.frames();
  // The tone, in 10 ms blocks.
  auto left = engine.Channel(0, 0, 48000);
  EXPECT_GT(Rms(left), 1000);
  EXPECT_NEAR(EstimateHz(left, 48000), 440, 2);
  EXPECT_EQ(engine.otherBlockSizes(), 0);

  // Now the thread waits for the source's next block.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(device.StopRecording(), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
  std::printf("StopRecording took %lld ms\n", static_cast<long long>(took.count()));
  // "Promptly": a few milliseconds; the margin is for a loaded machine.
  EXPECT_LT(took.count(), 500);
  EXPECT_FALSE(log.Contains("Failed to close down"));
  EXPECT_FALSE(device.Recording());
  EXPECT_EQ(device.Terminate(), 0);
}

// A stop on one thread while a start on another is still bringing its stream
// thread up: the stop ends that thread (it never needs the device's lock),
// the start reports the failure, and the device ends up stopped.
TEST(PulseDevice, AStopRacingAStartEndsTheStreamThread) {
  ScopedPulseServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  webrtc::AudioDeviceLinuxPulse device(0);
  webrtc::AudioDeviceBuffer buffer;
  device.AttachAudioBuffer(&buffer);
  RecordingTransport engine;
  buffer.RegisterAudioCallback(&engine);
  ASSERT_EQ(device.Init(), 0);
  auto rounds = std::async(std::launch::async, [&] {
    int started = 0;
    for (int round = 0; round < 8; ++round) {
      if (device.InitPlayout() != 0 || device.InitRecording() != 0) return -1;
      std::promise<void> go;
      std::shared_future<void> ready = go.get_future().share();
      auto starts = std::async(std::launch::async, [&] {
        ready.wait();
        return (device.StartPlayout() == 0) + (device.StartRecording() == 0);
      });
      go.set_value();
      // Stops at once, or a little later, while the stream threads come up.
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 4)));
      device.StopPlayout();
      device.StopRecording();
      started += starts.get();
      device.StopRecording();
      device.StopPlayout();
      if (device.Playing() || device.Recording() || device.PlayoutIsInitialized()) return -2;
    }
    return started;
  });
  if (rounds.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "a stop and a start of the PulseAudio device deadlocked";
    std::fflush(stdout);
    std::_Exit(1);  // the device's threads cannot be ended any more
  }
  EXPECT_GE(rounds.get(), 0);
  EXPECT_EQ(device.Terminate(), 0);
}
