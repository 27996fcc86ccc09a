#include "audio_engine/mixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "common/utilities.h"
#include "tests/audio_engine/audio_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace quvo::mixer {
namespace {

namespace fs = std::filesystem;

// Collects what the send mixdown pushes to the sender (capture thread).
struct SendCapture {
  std::mutex mutex;
  std::vector<int16_t> samples;
};

class CapturingSender : public MixerOutput {
 public:
  explicit CapturingSender(SendCapture* capture) : capture_(capture) {}
  void Push(const int16_t* samples, int frames) override {
    std::lock_guard<std::mutex> lock(capture_->mutex);
    capture_->samples.insert(capture_->samples.end(), samples, samples + frames * 2);
  }

 private:
  SendCapture* capture_;
};

// A peer whose decoded audio is a continuous tone.
class TonePeer : public ChannelAudioSource {
 public:
  TonePeer(int id, double hz, double amplitude) : id_(id), hz_(hz), amplitude_(amplitude) {}
  int ChannelId() const override { return id_; }
  bool PullDecodedAudio(int16_t* out, int frames) override {
    const auto tone = test::StereoTone(hz_, frames, amplitude_, position_);
    std::copy(tone.begin(), tone.end(), out);
    position_ += frames;
    pulls_.fetch_add(1);
    return true;
  }
  int pulls() const { return pulls_.load(); }

 private:
  int id_;
  double hz_, amplitude_;
  int64_t position_ = 0;
  std::atomic<int> pulls_{0};
};

class EventLog : public MixerObserver {
 public:
  struct Take {
    std::string path;
    int takeId, inputId;
    float gain;
  };
  void OnConversionOfRecordedFileComplete(std::string opusPath, int takeId, int inputId,
                                          float initialGain) override {
    std::lock_guard<std::mutex> lock(mutex);
    takes.push_back({opusPath, takeId, inputId, initialGain});
  }
  void OnAllFilesEnded(bool recording) override {
    std::lock_guard<std::mutex> lock(mutex);
    allEnded.push_back(recording);
  }
  void OnConversionOfRecordedFileFailed(int takeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    failed.push_back(takeId);
  }
  size_t Takes() {
    std::lock_guard<std::mutex> lock(mutex);
    return takes.size();
  }
  size_t AllEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    return allEnded.size();
  }
  std::mutex mutex;
  std::vector<Take> takes;
  std::vector<bool> allEnded;
  std::vector<int> failed;
};

// The sound card's capture thread handing the mixer silence (the file
// inputs advance with it) for as long as it exists.
class SilentCapture {
 public:
  explicit SilentCapture(Mixer& mixer)
      : thread_([this, &mixer] {
          std::vector<int16_t> block(960, 0);
          while (running_.load()) {
            mixer.OnRecordedData(block.data(), 480);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~SilentCapture() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class MixerTest : public ::testing::Test {
 protected:
  std::string Music(const std::string& name) const { return utilities::MusicFolder() + "/" + name; }
  std::string Track(const std::string& name) const { return tracks_.path() + "/" + name; }

  // Feeds the capture side with blocks of 480 frames from a capture thread.
  void Capture(Mixer& mixer, int blocks, double hz = 440, double amplitude = 6000) {
    std::thread capture([&] {
      for (int b = 0; b < blocks; ++b) {
        auto block = test::StereoTone(hz, 480, amplitude, int64_t(b) * 480);
        mixer.OnRecordedData(block.data(), 480);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    capture.join();
  }

  bm::test::ScopedXdgHome home_;
  bm::test::TempDir tracks_;
};

TEST_F(MixerTest, FreshMixerHasLocalInputAndEmptyMusicFolder) {
  fs::create_directories(utilities::MusicFolder());
  bm::test::WriteFile(Music("stale.opus"), "old");
  bm::test::LogCapture log;
  Mixer mixer;
  EXPECT_EQ(log.Count("Mixer::Init() - Music folder correctly created"), 1u);
  EXPECT_TRUE(mixer.IsInitialized());
  EXPECT_EQ(mixer.InputIds(), std::vector<int>{-1});
  EXPECT_EQ(mixer.NextFileInputId(), 100000);
  ASSERT_TRUE(fs::is_directory(utilities::MusicFolder()));
  EXPECT_TRUE(fs::is_empty(utilities::MusicFolder()));
  // A second Init changes nothing and leaves the folder alone.
  bm::test::WriteFile(Music("kept.opus"), "x");
  EXPECT_FALSE(mixer.Init());
  EXPECT_TRUE(fs::exists(Music("kept.opus")));
  EXPECT_TRUE(mixer.Terminate());
  EXPECT_FALSE(mixer.Terminate());
  EXPECT_EQ(log.Count("Mixer::Terminate() - Correctly terminated."), 1u);
  EXPECT_FALSE(mixer.IsInitialized());
  EXPECT_TRUE(mixer.InputIds().empty());
  // Uninitialised: the graph operations answer false or 0.
  EXPECT_FALSE(mixer.StartRecording());
  EXPECT_FALSE(mixer.StopRecording());
  EXPECT_FALSE(mixer.SetLocalMonitorVolume(0.5f));
  EXPECT_EQ(mixer.GetLocalInputLevel(), 0);
  EXPECT_FALSE(mixer.GetFilePathForTake(1, nullptr));
  EXPECT_FALSE(mixer.DeleteRecordedTake(1));
  EXPECT_EQ(mixer.AddFileInput(Track("a.opus"), 1.0f), nullptr);
  std::vector<int16_t> out(960, 5);
  mixer.PullPlayout(out.data(), 480);
  EXPECT_EQ(out, std::vector<int16_t>(960, 0));
  EXPECT_TRUE(mixer.Init());
  EXPECT_FALSE(fs::exists(Music("kept.opus")));
}

TEST_F(MixerTest, InputIdsVolumesAndRemoval) {
  Mixer mixer;
  EXPECT_EQ(mixer.AddFileInput(Track("a.opus"), 1.0f)->GetId(), 100000);
  EXPECT_EQ(mixer.AddFileInput(Track("b.opus"), 0.5f)->GetId(), 100001);
  TonePeer peer(3, 1000, 100);
  EXPECT_EQ(mixer.AddChannelInput(&peer, 0.8f), 3);
  EXPECT_EQ(mixer.InputIds(), (std::vector<int>{-1, 3, 100000, 100001}));
  // A second input for the same channel is not made: it is pulled once.
  EXPECT_EQ(mixer.AddChannelInput(&peer, 1.0f), 3);
  std::vector<int16_t> block(960);
  std::thread render([&] { mixer.PullPlayout(block.data(), 480); });
  render.join();
  EXPECT_EQ(peer.pulls(), 1);

  EXPECT_TRUE(mixer.SetInputVolume(3, 0.25f));
  EXPECT_FALSE(mixer.SetInputVolume(77, 0.25f));
  EXPECT_FALSE(mixer.SetInputVolume(3, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(mixer.SetInputVolume(3, std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(mixer.SetLocalMonitorVolume(0.5f));
  EXPECT_FALSE(mixer.SetLocalMonitorVolume(std::numeric_limits<float>::quiet_NaN()));

  EXPECT_TRUE(mixer.RemoveInput(12345));
  EXPECT_FALSE(mixer.RemoveInput(-1));  // the local input stays
  EXPECT_TRUE(mixer.RemoveInput(100000));
  EXPECT_EQ(mixer.InputIds(), (std::vector<int>{-1, 3, 100001}));
  // The next file input still gets the next id.
  EXPECT_EQ(mixer.AddFileInput(Track("c.opus"), 1.0f)->GetId(), 100002);

  // After Terminate and Init ids count from 100000 again.
  mixer.Terminate();
  mixer.Init();
  EXPECT_EQ(mixer.InputIds(), std::vector<int>{-1});
  EXPECT_EQ(mixer.AddFileInput(Track("a.opus"), 1.0f)->GetId(), 100000);
}

TEST_F(MixerTest, PlayWithoutFileInputs) {
  Mixer mixer;
  EXPECT_TRUE(mixer.PlayAllFileInputs());
  EXPECT_EQ(mixer.PlayingCount(), 0);
  EXPECT_EQ(mixer.GetLongestFileLength(), 0);
  bm::test::LogCapture log;
  mixer.AddFileInput(Track("missing.opus"), 1.0f);
  EXPECT_FALSE(mixer.PlayAllFileInputs());
  EXPECT_EQ(log.Count("Mixer::PlayAllFileInputs() - Error initializing at least one file input"), 1u);
}

// The capture side halves each channel before adding; the take holds the
// down-mixed local input.
TEST_F(MixerTest, DownMixIntoTheTake) {
  Mixer mixer;
  EventLog events;
  mixer.SetObserver(&events);
  ASSERT_TRUE(mixer.StartRecording());
  const std::vector<int16_t> frames = {-3, 3, 32767, 32767, -32768, -32768, 100, -100, 7, 0};
  std::thread capture([&] { mixer.OnRecordedData(frames.data(), 5); });
  capture.join();
  ASSERT_TRUE(mixer.StopRecording());
  // The Ogg file appears when its conversion starts; the report comes when
  // it ends (a Terminate before that would cancel it and drop the take).
  ASSERT_TRUE(bm::test::WaitFor([&] { return events.Takes() == 1; }));
  mixer.Terminate();  // waits for the writer thread
  EXPECT_EQ(test::ReadRaw(Music("take_1.pcm")),
            (std::vector<int16_t>{-1, -1, 32766, 32766, -32768, -32768, 0, 0, 3, 3}));
}

// Each source carries its own tone; the send mix must hold the local input
// and the backing track, the playout every source, the take the local input
// alone.
TEST_F(MixerTest, RoutingOfLocalFileAndPeerAudio) {
  constexpr double kLocalHz = 440, kFileHz = 1000, kPeerHz = 2500, kAmplitude = 6000;
  SendCapture sent;
  Mixer mixer([&] { return std::make_unique<CapturingSender>(&sent); });
  EventLog events;
  mixer.SetObserver(&events);
  ASSERT_TRUE(test::MakeOpusTone(tracks_.path(), "track.opus", kFileHz, 48000 * 3, kAmplitude));
  TonePeer peer(5, kPeerHz, kAmplitude);
  ASSERT_EQ(mixer.AddChannelInput(&peer, 1.0f), 5);
  FileInput* track = mixer.AddFileInput(Track("track.opus"), 1.0f);
  ASSERT_NE(track, nullptr);
  ASSERT_TRUE(mixer.PlayAllFileInputs());
  EXPECT_EQ(mixer.GetLongestFileLength(), 3);
  EXPECT_EQ(mixer.PlayingCount(), 1);
  ASSERT_TRUE(mixer.StartRecording());

  // Render and capture run on their own threads at the same block rate, as
  // a full-duplex sound card runs them: block k is played once block k was
  // captured.
  constexpr int kBlocks = 100;
  std::atomic<int> captured{0};
  std::vector<int16_t> playout;
  std::thread render([&] {
    std::vector<int16_t> block(960);
    for (int pulled = 0; pulled < kBlocks; ++pulled) {
      while (captured.load() <= pulled) std::this_thread::sleep_for(std::chrono::microseconds(100));
      mixer.PullPlayout(block.data(), 480);
      playout.insert(playout.end(), block.begin(), block.end());
    }
  });
  std::thread capture([&] {
    for (int b = 0; b < kBlocks; ++b) {
      auto block = test::StereoTone(kLocalHz, 480, kAmplitude, int64_t(b) * 480);
      mixer.OnRecordedData(block.data(), 480);
      captured.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  capture.join();
  render.join();
  ASSERT_TRUE(mixer.StopRecording());
  ASSERT_TRUE(bm::test::WaitFor([&] { return events.Takes() == 1; }));
  EXPECT_EQ(events.takes[0].takeId, 1);
  EXPECT_EQ(events.takes[0].inputId, 100001);
  EXPECT_FLOAT_EQ(events.takes[0].gain, 1.0f);
  EXPECT_EQ(events.takes[0].path, Music("take_1.opus"));
  int takeInput = 0;
  EXPECT_TRUE(mixer.TakeInputId(1, &takeInput));
  EXPECT_EQ(takeInput, 100001);
  std::string takePath;
  EXPECT_TRUE(mixer.GetFilePathForTake(1, &takePath));
  const auto take = test::DecodeAll(takePath);

  std::vector<int16_t> send;
  {
    std::lock_guard<std::mutex> lock(sent.mutex);
    send = sent.samples;
  }
  ASSERT_EQ(send.size(), 100u * 960);
  ASSERT_EQ(take.size(), 100u * 960);
  ASSERT_EQ(playout.size(), 960u * kBlocks);
  struct Expectation {
    const char* mix;
    const std::vector<int16_t>* samples;
    bool local, file, peer;
  } expectations[] = {
      {"send", &send, true, true, false},
      {"playout", &playout, true, true, true},
      {"take", &take, true, false, false},
  };
  for (const auto& e : expectations) {
    const double local = test::ToneAmplitude(*e.samples, kLocalHz);
    const double file = test::ToneAmplitude(*e.samples, kFileHz);
    const double peerTone = test::ToneAmplitude(*e.samples, kPeerHz);
    SCOPED_TRACE(std::string(e.mix) + ": local " + std::to_string(local) + ", file " + std::to_string(file) +
                 ", peer " + std::to_string(peerTone));
    EXPECT_EQ(local > 2000, e.local);
    EXPECT_EQ(file > 2000, e.file);
    EXPECT_EQ(peerTone > 2000, e.peer);
    if (!e.local) {
      EXPECT_LT(local, 100);
    }
    if (!e.file) {
      EXPECT_LT(file, 100);
    }
    if (!e.peer) {
      EXPECT_LT(peerTone, 100);
    }
  }
  EXPECT_GT(mixer.GetLocalInputLevel(), 0);

  // Deleting the take removes its input.
  EXPECT_TRUE(mixer.DeleteRecordedTake(1));
  EXPECT_FALSE(fs::exists(takePath));
  EXPECT_EQ(mixer.InputIds(), (std::vector<int>{-1, 5, 100000}));
  // A take deleted once is not there to delete again.
  EXPECT_FALSE(mixer.DeleteRecordedTake(1));
  EXPECT_FALSE(mixer.TakeInputId(1, nullptr));
}

TEST_F(MixerTest, TakeIdsDoNotOutliveTerminate) {
  Mixer mixer;
  EventLog events;
  mixer.SetObserver(&events);
  ASSERT_TRUE(mixer.StartRecording());
  Capture(mixer, 10);
  ASSERT_TRUE(mixer.StopRecording());
  ASSERT_TRUE(bm::test::WaitFor([&] { return events.Takes() == 1; }));
  EXPECT_TRUE(mixer.TakeInputId(1, nullptr));
  mixer.Terminate();
  mixer.Init();
  EXPECT_FALSE(mixer.TakeInputId(1, nullptr));
  mixer.AddFileInput(Track("other.opus"), 1.0f);  // id 100000, as the old take's input was
  EXPECT_FALSE(mixer.DeleteRecordedTake(1));
  EXPECT_EQ(mixer.InputIds(), (std::vector<int>{-1, 100000}));
}

// Two tracks: the first end only lowers the count, the second stops all and
// tells the observer, with whether a take is being recorded.
TEST_F(MixerTest, EndOfAllFileInputs) {
  ASSERT_TRUE(test::MakeOpusTone(tracks_.path(), "short.opus", 300, 9600));
  ASSERT_TRUE(test::MakeOpusTone(tracks_.path(), "long.opus", 500, 24000));
  for (bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "recording" : "not recording");
    Mixer mixer;
    EventLog events;
    mixer.SetObserver(&events);
    mixer.AddFileInput(Track("short.opus"), 1.0f);
    mixer.AddFileInput(Track("long.opus"), 1.0f);
    if (recording) {
      ASSERT_TRUE(mixer.StartRecording());
    }
    ASSERT_TRUE(mixer.PlayAllFileInputs());
    EXPECT_EQ(mixer.PlayingCount(), 2);
    std::atomic<bool> running{true};
    std::thread capture([&] {
      std::vector<int16_t> block(960, 0);
      while (running.load()) {
        mixer.OnRecordedData(block.data(), 480);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ASSERT_TRUE(bm::test::WaitFor([&] { return mixer.PlayingCount() < 2; }));
    EXPECT_EQ(events.AllEnded(), 0u);
    ASSERT_TRUE(bm::test::WaitFor([&] { return events.AllEnded() == 1; }));
    running = false;
    capture.join();
    EXPECT_EQ(events.allEnded[0], recording);
    EXPECT_EQ(mixer.IsRecording(), recording);
    if (!recording) {
      EXPECT_EQ(mixer.PlayingCount(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(events.AllEnded(), 1u);
  }
}

// A playing track that is removed leaves the playing count: the end of the
// other one is the end of all (tracks stopped, the observer told once); and
// removing the last one still playing is that end itself.
TEST_F(MixerTest, RemovingAPlayingTrackTakesItOutOfTheCount) {
  ASSERT_TRUE(test::MakeOpusTone(tracks_.path(), "short.opus", 300, 9600));
  ASSERT_TRUE(test::MakeOpusTone(tracks_.path(), "long.opus", 500, 96000));
  for (const char* removed : {"long", "short"}) {
    SCOPED_TRACE(removed);
    Mixer mixer;
    EventLog events;
    mixer.SetObserver(&events);
    const int shortId = mixer.AddFileInput(Track("short.opus"), 1.0f)->GetId();
    const int longId = mixer.AddFileInput(Track("long.opus"), 1.0f)->GetId();
    ASSERT_TRUE(mixer.PlayAllFileInputs());
    ASSERT_EQ(mixer.PlayingCount(), 2);
    SilentCapture capture(mixer);
    if (std::string(removed) == "long") {
      // Removed while both play; the short one's end is the end of all.
      ASSERT_TRUE(mixer.RemoveInput(longId));
      EXPECT_EQ(mixer.PlayingCount(), 1);
      EXPECT_EQ(events.AllEnded(), 0u);
    } else {
      // The short one ends first; removing the long one, the last playing,
      // ends them all.
      ASSERT_TRUE(bm::test::WaitFor([&] { return mixer.PlayingCount() == 1; }));
      EXPECT_EQ(events.AllEnded(), 0u);
      ASSERT_TRUE(mixer.RemoveInput(longId));
    }
    ASSERT_TRUE(bm::test::WaitFor([&] { return events.AllEnded() == 1; }));
    EXPECT_EQ(events.allEnded[0], false);
    EXPECT_EQ(mixer.PlayingCount(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events.AllEnded(), 1u);
    EXPECT_EQ(mixer.InputIds(), (std::vector<int>{-1, shortId}));
  }
}

// The observer is replaced while it is being told that all tracks ended:
// the call, held until the replacement has begun, has returned before
// SetObserver does, so the old observer may go at once.
TEST_F(MixerTest, SetObserverWaitsForACallUnderWay) {
  ASSERT_TRUE(test::MakeOpusTone(tracks_.path(), "short.opus", 300, 4800));
  struct HoldingObserver : MixerObserver {
    void OnConversionOfRecordedFileComplete(std::string, int, int, float) override {}
    void OnAllFilesEnded(bool) override {
      entered = true;
      bm::test::WaitFor([&] { return replacing.load(); });
      // Long past what a replacement that does not wait takes.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      returned = true;
    }
    std::atomic<bool> entered{false}, replacing{false}, returned{false};
  };
  Mixer mixer;
  HoldingObserver held;
  EventLog next;
  mixer.SetObserver(&held);
  mixer.AddFileInput(Track("short.opus"), 1.0f);
  ASSERT_TRUE(mixer.PlayAllFileInputs());
  SilentCapture capture(mixer);
  ASSERT_TRUE(bm::test::WaitFor([&] { return held.entered.load(); }));
  held.replacing = true;
  mixer.SetObserver(&next);
  EXPECT_TRUE(held.returned.load());
  // The next end is the new observer's.
  ASSERT_TRUE(mixer.PlayAllFileInputs());
  EXPECT_TRUE(bm::test::WaitFor([&] { return next.AllEnded() == 1; }));
}

TEST_F(MixerTest, RemovedChannelIsNoLongerPulled) {
  Mixer mixer;
  TonePeer peer(9, 700, 1000);
  mixer.AddChannelInput(&peer, 1.0f);
  std::atomic<bool> running{true};
  std::atomic<int> blocks{0};
  std::thread render([&] {
    std::vector<int16_t> block(960);
    while (running.load()) {
      mixer.PullPlayout(block.data(), 480);
      blocks.fetch_add(1);
    }
  });
  ASSERT_TRUE(bm::test::WaitFor([&] { return peer.pulls() > 10; }));
  ASSERT_TRUE(mixer.RemoveInput(9));
  const int pulls = peer.pulls();
  const int after = blocks.load();
  ASSERT_TRUE(bm::test::WaitFor([&] { return blocks.load() > after + 10; }));
  running = false;
  render.join();
  EXPECT_EQ(peer.pulls(), pulls);
}

// Terminate and Init while both audio threads keep calling in, with inputs
// of every kind in the graph: no callback may touch a freed node (the
// sanitizer build checks).
TEST_F(MixerTest, TerminateWaitsForAudioCallbacks) {
  ASSERT_TRUE(test::MakeOpusTone(tracks_.path(), "t.opus", 300, 48000));
  SendCapture sent;
  Mixer mixer([&] { return std::make_unique<CapturingSender>(&sent); });
  TonePeer peer(4, 500, 1000);
  std::atomic<bool> running{true};
  std::thread capture([&] {
    auto block = test::StereoTone(440, 480, 3000);
    while (running.load()) mixer.OnRecordedData(block.data(), 480);
  });
  std::thread render([&] {
    std::vector<int16_t> block(960);
    while (running.load()) mixer.PullPlayout(block.data(), 480);
  });
  for (int round = 0; round < 20; ++round) {
    mixer.AddChannelInput(&peer, 1.0f);
    mixer.AddFileInput(Track("t.opus"), 1.0f);
    ASSERT_TRUE(mixer.PlayAllFileInputs());
    if (round % 2 == 0) mixer.StartRecording();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(mixer.Terminate());
    ASSERT_TRUE(mixer.Init());
  }
  running = false;
  capture.join();
  render.join();
}

}  // namespace
}  // namespace quvo::mixer
