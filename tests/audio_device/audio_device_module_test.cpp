// The device module and device buffer.
#include "audio_device/audio_device_module.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "audio_device/audio_device_buffer.h"
#include "tests/audio_device/audio_test_helpers.h"

using namespace bm::test;
using namespace webrtc;

// An Asio request gives an Asio device. The platform default and Windows Core Audio requests both
// give the PulseAudio device here, and the dummy and wave layers give no module. A module fresh
// from Create is not initialised, so playout cannot start.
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
  // The test waits until the engine has received more than 4800 frames, so the driver must be
  // delivering callbacks on its own. Process and the stops must then succeed while it runs.
  ASSERT_TRUE(WaitFor([&] { return engine.frames() > 4800; }));
  EXPECT_EQ(module->Process(), 0);
  EXPECT_EQ(module->StopPlayout(), 0);
  EXPECT_EQ(module->Terminate(), 0);
}

TEST(AudioDeviceBuffer, RecordedBlocksUpTo1920StereoFrames) {
  AudioDeviceBuffer buffer;
  // A recorded block needs the channel count set first and holds at most 1920 frames. The vector
  // has room for 1921 stereo frames, so the refused call still stays inside it.
  std::vector<int16_t> block(2 * 1921, 1);
  EXPECT_EQ(buffer.SetRecordedBuffer(block.data(), 480), -1);  // channels unset
  buffer.SetRecordingChannels(2);
  buffer.SetRecordingSampleRate(48000);
  EXPECT_EQ(buffer.SetRecordedBuffer(block.data(), 1920), 0);
  EXPECT_EQ(buffer.SetRecordedBuffer(block.data(), 1921), -1);
  RecordingTransport engine;
  // Delivery with no transport drops the block and still reports success.
  EXPECT_EQ(buffer.DeliverRecordedData(), 0);  // no transport: nothing, 0
  buffer.RegisterAudioCallback(&engine);
  EXPECT_EQ(buffer.DeliverRecordedData(), 0);
  EXPECT_EQ(engine.frames(), 1920u);
  // A block of zero samples counts as an error on delivery.
  buffer.SetRecordedSamples(0);
  EXPECT_EQ(buffer.DeliverRecordedData(), -1);
}

TEST(AudioDeviceBuffer, PlayoutLimitsAndShortBlocks) {
  AudioDeviceBuffer buffer;
  // Playout needs its channels and rate set first and, like recording, takes at most 1920 frames.
  EXPECT_EQ(buffer.RequestPlayoutData(480), -1);  // nothing set
  buffer.SetPlayoutChannels(2);
  buffer.SetPlayoutSampleRate(48000);
  EXPECT_EQ(buffer.RequestPlayoutData(1921), -1);
  std::vector<int16_t> out(2 * 1920, 77);
  // Without a transport, 480 frames of silence are produced: 960 interleaved samples are zeroed
  // and the next one is left as it was, yet both calls return 0.
  EXPECT_EQ(buffer.RequestPlayoutData(480), 0);  // no transport: silence
  EXPECT_EQ(buffer.GetPlayoutData(out.data()), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[959], 0);
  EXPECT_EQ(out[960], 77);

  RecordingTransport engine;
  // The engine answers 100 frames short, so 1820 of the 1920 requested come back, and every sample
  // after those 1820 stereo frames is zeroed.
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
  // With the right channel chosen, the interleaved frames {1,2} and {3,4} reach the engine as 2
  // and 4 in its channel 0.
  buffer.SetRecordingChannel(kChannelRight);
  RecordingTransport engine;
  buffer.RegisterAudioCallback(&engine);
  int16_t block[] = {1, 2, 3, 4};
  buffer.SetRecordedBuffer(block, 2);
  buffer.DeliverRecordedData();
  auto left = engine.Channel(0, 0, 2);
  EXPECT_EQ(left, (std::vector<double>{2, 4}));
}

namespace {

// An engine side whose capture or playout call waits inside until released.
class HeldTransport : public AudioTransport {
 public:
  // holdCapture chooses which callback blocks: the capture one when true, the playout one when
  // false.
  explicit HeldTransport(bool holdCapture) : holdCapture_(holdCapture) {}
  int32_t RecordedDataIsAvailable(const void*, uint32_t, uint8_t, uint8_t, uint32_t, uint32_t, int32_t, uint32_t,
                                  bool, uint32_t& newMicLevel) override {
    newMicLevel = 0;
    if (holdCapture_) Hold();
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t, uint8_t, uint32_t, void*, uint32_t& nSamplesOut) override {
    // The playout side always supplies the full block, so a playout call returns the 480 frames it
    // asked for.
    nSamplesOut = nSamples;
    if (!holdCapture_) Hold();
    return 0;
  }
  void WaitInside() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return inside_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  bool inside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
  }

 private:
  // Hold marks the transport as inside, wakes WaitInside and blocks until Release. released_ is
  // never reset, so after one release any later hold passes straight through.
  void Hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    inside_ = false;
  }
  const bool holdCapture_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool released_ = false;
};

}  // namespace

// The capture and render threads of a device call the engine at the same
// time: neither waits for the other's engine call. A new transport is set
// only once the engine calls of the old one have returned.
TEST(AudioDeviceBuffer, CaptureAndPlayoutNeverWaitForEachOther) {
  for (bool holdCapture : {true, false}) {
    SCOPED_TRACE(holdCapture ? "capture held" : "playout held");
    AudioDeviceBuffer buffer;
    buffer.SetRecordingChannels(2);
    buffer.SetRecordingSampleRate(48000);
    buffer.SetPlayoutChannels(2);
    buffer.SetPlayoutSampleRate(48000);
    HeldTransport engine(holdCapture);
    buffer.RegisterAudioCallback(&engine);
    std::vector<int16_t> block(2 * 480, 3);
    auto capture = [&] {
      buffer.SetRecordedBuffer(block.data(), 480);
      return buffer.DeliverRecordedData();
    };
    auto playout = [&] {
      int32_t produced = buffer.RequestPlayoutData(480);
      return buffer.GetPlayoutData(block.data()) == produced ? produced : -2;
    };
    // The held direction starts first, and WaitInside makes sure it is blocked in the engine
    // before the other direction begins. That other direction must then finish within 10 seconds.
    auto held = std::async(std::launch::async, [&] { return holdCapture ? capture() : playout(); });
    engine.WaitInside();
    auto other = std::async(std::launch::async, [&] { return holdCapture ? playout() : capture(); });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the other direction waited for the held engine call";
    // This starts as true, so the check fails unless the swap task has stored a value.
    std::atomic<bool> insideAtSwap{true};
    // The transport is cleared while the engine call is still blocked. inside() read right after
    // RegisterAudioCallback returns must be false, meaning the swap waited for that call to leave.
    auto swap = std::async(std::launch::async, [&] {
      buffer.RegisterAudioCallback(nullptr);
      insideAtSwap.store(engine.inside());
    });
    engine.Release();
    swap.get();
    EXPECT_FALSE(insideAtSwap.load());
    // Capture returns 0 and playout returns 480; -2 would mean GetPlayoutData gave a different
    // count from RequestPlayoutData.
    EXPECT_EQ(held.get(), holdCapture ? 0 : 480);
    EXPECT_EQ(other.get(), holdCapture ? 480 : 0);
  }
}

TEST(AudioDeviceModule, RawFileRecordingKeepsWhatWasRecordedAndPlayed) {
  TestDriverConfig card;
  // The timer is off, so the driver only moves when the test calls Tick.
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
  // A path in a directory that does not exist is refused, and starting again on the first path
  // still succeeds.
  EXPECT_EQ(module->StartRawOutputFileRecording((dir.path() + "/missing/out.pcm").c_str()), -1);
  ASSERT_EQ(module->StartRawOutputFileRecording((dir.path() + "/out.pcm").c_str()), 0);
  ASSERT_EQ(module->StartPlayout(), 0);
  TestDriver* driver = TestDriverInstance(TestClassId(1));
  for (int i = 0; i < 10; ++i) driver->Tick();
  EXPECT_EQ(module->StopRawInputFileRecording(), 0);
  EXPECT_EQ(module->StopRawOutputFileRecording(), 0);
  driver->Tick();  // after the stop: not written
  std::string in = ReadFile(dir.path() + "/in.pcm"), out = ReadFile(dir.path() + "/out.pcm");
  // Ten ticks of 480 stereo frames at 2 bytes per sample give 10 × 480 × 4 = 19200 bytes in each
  // file, and the tick after the stop adds none.
  ASSERT_EQ(in.size(), 10u * 480 * 4);
  ASSERT_EQ(out.size(), 10u * 480 * 4);
  // The input file holds what the engine received.
  auto left = engine.Channel(0, 0, 4800);
  const auto* samples = reinterpret_cast<const int16_t*>(in.data());
  for (size_t i = 0; i < 4800; ++i) ASSERT_EQ(samples[2 * i], left[i]) << i;
  // The output file holds the engine's tone.
  const auto* played = reinterpret_cast<const int16_t*>(out.data());
  // This is the left sample of frame 100. 1000 × 100 / 48000 is 2.0833 cycles, one twelfth past a
  // whole cycle, so the sine is 0.5 and the expected value is 8000.
  EXPECT_EQ(played[2 * 100], std::lrint(16000 * std::sin(2 * M_PI * 1000 * 100 / 48000.0)));
  module->Terminate();
}
