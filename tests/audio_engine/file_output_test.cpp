#include "audio_engine/file_output.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "common/utilities.h"
#include "tests/audio_engine/audio_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace quvo::mixer {
namespace {

namespace fs = std::filesystem;

class RecordingTarget : public TakeConversionTarget {
 public:
  void OnRecordedFileConverted(const std::string& opusPath, int takeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    converted.emplace_back(opusPath, takeId);
  }
  void OnRecordedFileFailed(int takeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    failed.push_back(takeId);
  }
  size_t Converted() {
    std::lock_guard<std::mutex> lock(mutex);
    return converted.size();
  }
  size_t Failed() {
    std::lock_guard<std::mutex> lock(mutex);
    return failed.size();
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> converted;
  std::vector<int> failed;
};

class FileOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(utilities::MusicFolder()); }

  std::string Music(const std::string& name) const { return utilities::MusicFolder() + "/" + name; }

  // Pushes blocks of 480 frames of a tone from a capture thread, paced so
  // that the writer keeps up.
  void PushTone(FileOutput& out, int blocks, double hz = 440) {
    std::thread capture([&] {
      const int64_t start = out.SamplesWritten();
      for (int b = 0; b < blocks; ++b) {
        // Stay well inside the ring (65536 samples) whatever the load: the
        // test is about the bytes, not about the writer's speed.
        while (out.IsRecording() && int64_t(b) * 960 - (out.SamplesWritten() - start) > 40000) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto block = test::StereoTone(hz, 480, 9000, int64_t(b) * 480);
        out.Push(block.data(), 480);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    capture.join();
  }

  bm::test::ScopedXdgHome home_;
  RecordingTarget target_;
};

TEST_F(FileOutputTest, OneSecondGivesExactByteCountAndConvertedTake) {
  FileOutput out(&target_);
  ASSERT_TRUE(out.StartRecording());
  EXPECT_TRUE(out.IsRecording());
  EXPECT_EQ(out.GetCurrentTakeId(), 1);
  PushTone(out, 100);
  ASSERT_TRUE(out.StopRecording(true));
  ASSERT_TRUE(bm::test::WaitFor([&] { return target_.Converted() == 1; }));
  EXPECT_EQ(out.SamplesDropped(), 0);
  EXPECT_EQ(out.SamplesWritten(), 96000);
  EXPECT_EQ(fs::file_size(Music("take_1.pcm")), 192000u);
  EXPECT_EQ(target_.converted[0].first, Music("take_1.opus"));
  EXPECT_EQ(target_.converted[0].second, 1);
  EXPECT_TRUE(bm::test::WaitFor([&] { return out.state() == FileOutput::kIdle; }));
  // The raw file holds exactly what was pushed.
  const auto raw = test::ReadRaw(Music("take_1.pcm"));
  std::vector<int16_t> expected;
  for (int b = 0; b < 100; ++b) {
    auto block = test::StereoTone(440, 480, 9000, int64_t(b) * 480);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  EXPECT_EQ(raw, expected);
  EXPECT_EQ(test::DecodeAll(Music("take_1.opus")).size(), 96000u);
  std::string path;
  EXPECT_TRUE(out.GetFilePathForId(1, &path));
  EXPECT_EQ(path, Music("take_1.opus"));
  // Pushes after the stop are ignored.
  PushTone(out, 5);
  EXPECT_EQ(fs::file_size(Music("take_1.pcm")), 192000u);
}

// The page may start the next take as soon as it hears of this one: by the
// time the conversion is reported, the recorder is idle again.
TEST_F(FileOutputTest, TheRecorderIsIdleWhenATakeIsReported) {
  struct StateAtReport : RecordingTarget {
    FileOutput* out = nullptr;
    std::atomic<uint32_t> state{0};
    void OnRecordedFileConverted(const std::string& opusPath, int takeId) override {
      state = out->state();
      RecordingTarget::OnRecordedFileConverted(opusPath, takeId);
    }
  } target;
  FileOutput out(&target);
  target.out = &out;
  ASSERT_TRUE(out.StartRecording());
  PushTone(out, 10);
  ASSERT_TRUE(out.StopRecording(true));
  ASSERT_TRUE(bm::test::WaitFor([&] { return target.Converted() == 1; }));
  EXPECT_EQ(target.state.load(), FileOutput::kIdle);
  EXPECT_TRUE(out.StartRecording());
}

TEST_F(FileOutputTest, TakesAreNumberedAndEarlierRawFilesGo) {
  bm::test::LogCapture log;
  FileOutput out(&target_);
  for (int take = 1; take <= 3; ++take) {
    ASSERT_TRUE(out.StartRecording()) << take;
    EXPECT_TRUE(fs::exists(Music("take_" + std::to_string(take) + ".pcm")));
    if (take > 1) {
      EXPECT_FALSE(fs::exists(Music("take_" + std::to_string(take - 1) + ".pcm")));
    }
    PushTone(out, 10);
    ASSERT_TRUE(out.StopRecording(true));
    ASSERT_TRUE(bm::test::WaitFor([&] { return out.state() == FileOutput::kIdle; }));
  }
  ASSERT_EQ(target_.Converted(), 3u);
  // Only the first take had no earlier raw file.
  EXPECT_EQ(log.Count("FileOutput::CreateTake() - No raw file to be opened"), 1u);
  EXPECT_EQ(log.Count("Take correctly created, thread started"), 3u);
  for (int take = 1; take <= 3; ++take) {
    EXPECT_EQ(target_.converted[take - 1].second, take);
    EXPECT_TRUE(fs::exists(Music("take_" + std::to_string(take) + ".opus")));
  }
  // Every file the recorder wrote has a take's name (which backing tracks
  // may not have).
  for (const auto& entry : fs::directory_iterator(utilities::MusicFolder())) {
    EXPECT_TRUE(FileOutput::IsTakeFileName(entry.path().filename().string())) << entry.path();
  }
}

TEST_F(FileOutputTest, StopWithoutConversionLeavesRecorderStopped) {
  bm::test::LogCapture log;
  FileOutput out(&target_);
  EXPECT_FALSE(out.StopRecording(true));  // not recording
  ASSERT_TRUE(out.StartRecording());
  EXPECT_FALSE(out.StartRecording());
  PushTone(out, 10);
  ASSERT_TRUE(out.StopRecording(false));
  EXPECT_EQ(out.state(), FileOutput::kStopped);
  EXPECT_FALSE(out.StartRecording());
  EXPECT_EQ(log.Count("FileOutput::StartRecording() - Recording state not IDLE"), 2u);
  EXPECT_FALSE(out.DeleteTake(1));
  ASSERT_TRUE(bm::test::WaitFor([&] { return out.SamplesWritten() == 9600; }));
  EXPECT_EQ(target_.Converted(), 0u);
  EXPECT_FALSE(fs::exists(Music("take_1.opus")));
}

TEST_F(FileOutputTest, DeleteTakes) {
  bm::test::LogCapture log;
  FileOutput out(&target_);
  // Unknown id while idle: two errors, and the call succeeds.
  EXPECT_TRUE(out.DeleteTake(42));
  EXPECT_EQ(log.Count("[Error]"), 2u);
  EXPECT_EQ(log.Count("FileOutput::GetFilePathForId(int takeId) - takeId not found!"), 1u);
  EXPECT_EQ(log.Count("FileOutput::DeleteTake() - TakeId not found"), 1u);
  EXPECT_FALSE(out.GetFilePathForId(42, nullptr));
  ASSERT_TRUE(out.StartRecording());
  EXPECT_FALSE(out.DeleteTake(1));  // while recording: refused, nothing changes
  EXPECT_EQ(log.Count("FileOutput::DeleteTake() - The recorder was not in IDLE state"), 1u);
  PushTone(out, 10);
  ASSERT_TRUE(out.StopRecording(true));
  ASSERT_TRUE(bm::test::WaitFor([&] { return out.state() == FileOutput::kIdle; }));
  ASSERT_TRUE(fs::exists(Music("take_1.opus")));
  EXPECT_TRUE(out.DeleteTake(1));
  EXPECT_FALSE(fs::exists(Music("take_1.opus")));
  EXPECT_FALSE(out.GetFilePathForId(1, nullptr));
  EXPECT_EQ(out.state(), FileOutput::kIdle);
}

TEST_F(FileOutputTest, FailedConversionIsReportedAndLeavesNoOpusFile) {
  FileOutput out(&target_);
  // A folder where the take's Ogg Opus file should go: the encoder cannot
  // create its output.
  fs::create_directories(Music("take_1.opus/x"));
  ASSERT_TRUE(out.StartRecording());
  PushTone(out, 10);
  ASSERT_TRUE(out.StopRecording(true));
  ASSERT_TRUE(bm::test::WaitFor([&] { return target_.Failed() == 1; }));
  EXPECT_EQ(target_.failed[0], 1);
  EXPECT_EQ(target_.Converted(), 0u);
  // The take failed, not the recorder: the next take records and converts.
  EXPECT_EQ(out.state(), FileOutput::kIdle);
  EXPECT_FALSE(out.GetFilePathForId(1, nullptr));
  EXPECT_FALSE(fs::exists(Music("take_1.pcm")));
  ASSERT_TRUE(out.StartRecording());
  PushTone(out, 10);
  ASSERT_TRUE(out.StopRecording(true));
  ASSERT_TRUE(bm::test::WaitFor([&] { return target_.Converted() == 1; }));
  EXPECT_EQ(target_.converted[0].second, 2);
  EXPECT_EQ(out.state(), FileOutput::kIdle);
}

// The file size limit makes the raw writes fail part way: the take is a
// failure and neither file of it remains.
TEST_F(FileOutputTest, IncompleteRawFileIsAFailureWithNoFilesLeft) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  limited.rlim_cur = 50000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  {
    FileOutput out(&target_);
    ASSERT_TRUE(out.StartRecording());
    PushTone(out, 100);
    ASSERT_TRUE(out.StopRecording(true));
    ASSERT_TRUE(bm::test::WaitFor([&] { return target_.Failed() == 1; }));
  }
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(target_.Converted(), 0u);
  EXPECT_FALSE(fs::exists(Music("take_1.pcm")));
  EXPECT_FALSE(fs::exists(Music("take_1.opus")));
}

TEST_F(FileOutputTest, DestructionWhileRecordingFinishesTheTake) {
  {
    FileOutput out(&target_);
    ASSERT_TRUE(out.StartRecording());
    PushTone(out, 20);
  }
  ASSERT_EQ(target_.Converted(), 1u);
  EXPECT_EQ(fs::file_size(Music("take_1.pcm")), 20u * 480 * 4);
  EXPECT_EQ(test::DecodeAll(Music("take_1.opus")).size(), 20u * 480 * 2);
}

// Holds the first block stored after Arm() between the recording check and
// the ring (a capture callback caught there by a stop), and keeps each take's
// raw samples as the writer converts it.
class GatedOutput : public FileOutput {
 public:
  using FileOutput::FileOutput;
  void Arm() { armed_ = true; }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    releasedCv_.notify_all();
  }
  bool admitted() const { return admitted_.load(); }
  bool flushed() const { return flushed_.load(); }
  std::vector<std::vector<int16_t>> takes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return takes_;
  }

 protected:
  int StoreBlock(const int16_t* samples, int count) override {
    if (armed_.exchange(false)) {
      admitted_ = true;
      std::unique_lock<std::mutex> lock(mutex_);
      releasedCv_.wait(lock, [&] { return released_; });
    }
    return FileOutput::StoreBlock(samples, count);
  }
  void FlushAndClose() override {
    FileOutput::FlushAndClose();
    flushed_ = true;
  }
  void Convert() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      takes_.push_back(test::ReadRaw(RawPath()));
    }
    FileOutput::Convert();
  }

 private:
  std::atomic<bool> armed_{false}, admitted_{false}, flushed_{false};
  std::mutex mutex_;
  std::condition_variable releasedCv_;
  bool released_ = false;
  std::vector<std::vector<int16_t>> takes_;
};

TEST_F(FileOutputTest, ABlockCaughtByTheStopEndsItsTakeAndTheNextTakeHasNoneOfIt) {
  GatedOutput out(&target_);
  auto block = [](int16_t value) { return std::vector<int16_t>(960, value); };
  auto pushBlocks = [&](int16_t value, int count) {
    for (int i = 0; i < count; ++i) out.Push(block(value).data(), 480);
  };
  ASSERT_TRUE(out.StartRecording());
  pushBlocks(1000, 3);
  out.Arm();
  std::thread capture([&] { out.Push(block(1111).data(), 480); });
  ASSERT_TRUE(bm::test::WaitFor([&] { return out.admitted(); }));
  std::atomic<bool> stopReturned{false};
  std::thread stopper([&] {
    EXPECT_TRUE(out.StopRecording(true));
    stopReturned = true;
  });
  ASSERT_TRUE(bm::test::WaitFor([&] { return out.state() != FileOutput::kRecording; }));
  // Time for a stop that did not wait for the block to have flushed the take.
  bm::test::WaitFor([&] { return out.flushed(); }, std::chrono::milliseconds(200));
  EXPECT_FALSE(stopReturned.load());
  EXPECT_FALSE(out.flushed());
  out.Release();
  capture.join();
  stopper.join();
  ASSERT_TRUE(bm::test::WaitFor([&] { return out.state() == FileOutput::kIdle; }));

  ASSERT_TRUE(out.StartRecording());
  pushBlocks(2000, 2);
  ASSERT_TRUE(out.StopRecording(true));
  ASSERT_TRUE(bm::test::WaitFor([&] { return out.state() == FileOutput::kIdle; }));

  const auto takes = out.takes();
  ASSERT_EQ(takes.size(), 2u);
  std::vector<int16_t> first = block(1000);
  for (int i = 1; i < 3; ++i) first.insert(first.end(), 960, 1000);
  first.insert(first.end(), 960, 1111);
  EXPECT_EQ(takes[0], first);
  EXPECT_EQ(takes[1], std::vector<int16_t>(2 * 960, 2000));
}

}  // namespace
}  // namespace quvo::mixer
