#include "audio_engine/file_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/audio_engine/audio_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace quvo::mixer {
namespace {

class EndCounter : public FileInputObserver {
 public:
  void OnFileInputEnded(int inputId) override {
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(inputId);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids.size();
  }
  std::mutex mutex;
  std::vector<int> ids;
};

class FileInputTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // Pulls 10 ms blocks on a capture thread until the end is reported and
  // keeps the blocks that came from the file (blocks of silence while the
  // reader is behind are not part of the file).
  std::vector<int16_t> PullToEnd(FileInput& input, EndCounter& ends, size_t endsBefore) {
    std::vector<int16_t> pulled;
    std::thread capture([&] {
      std::vector<int16_t> block(960);
      while (ends.Count() == endsBefore) {
        if (input.ProcessBlock(block.data(), 480) > 0) pulled.insert(pulled.end(), block.begin(), block.end());
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    capture.join();
    return pulled;
  }

  bm::test::TempDir dir_;
};

TEST_F(FileInputTest, LengthInWholeSeconds) {
  ASSERT_TRUE(test::MakeOpusTone(dir_.path(), "long.opus", 440, 168000));
  ASSERT_TRUE(test::MakeOpusTone(dir_.path(), "short.opus", 440, 43200));
  FileInput longInput(Path("long.opus"));
  FileInput shortInput(Path("short.opus"));
  EXPECT_EQ(longInput.GetLength(), 0);
  ASSERT_TRUE(longInput.StartReader());
  ASSERT_TRUE(shortInput.StartReader());
  EXPECT_TRUE(longInput.IsOpen());
  EXPECT_EQ(longInput.GetLength(), 3);
  EXPECT_EQ(shortInput.GetLength(), 0);
  // The first refill pre-fills about 120 ms.
  EXPECT_GE(longInput.BufferedSamples(), FileInput::kBufferedSamples);
}

TEST_F(FileInputTest, MissingFileIsTriedOnce) {
  bm::test::LogCapture log;
  FileInput input(Path("missing.opus"));
  EXPECT_FALSE(input.StartReader());
  EXPECT_FALSE(input.IsOpen());
  EXPECT_FALSE(input.StartReader());
  EXPECT_EQ(log.Count("FileInput::Listen() - File with path '" + Path("missing.opus") +
                      "' could not be opened, error: "),
            1u);
  // Not playing: silence, nothing read.
  std::vector<int16_t> block(960, 77);
  input.Process(block.data(), 480);
  EXPECT_EQ(block, std::vector<int16_t>(960, 0));
}

TEST_F(FileInputTest, NotPlayingDeliversSilenceAndKeepsTheBuffer) {
  ASSERT_TRUE(test::MakeOpusTone(dir_.path(), "t.opus", 440, 48000));
  FileInput input(Path("t.opus"));
  ASSERT_TRUE(input.StartReader());
  const int buffered = input.BufferedSamples();
  std::vector<int16_t> block(960, 77);
  input.Process(block.data(), 480);
  EXPECT_EQ(block, std::vector<int16_t>(960, 0));
  EXPECT_EQ(input.BufferedSamples(), buffered);
}

// Block by block through the ring, the input gives exactly what opusfile
// decodes, to the last sample (the final block filled with silence), and
// reports its end once; played again it starts from the beginning.
TEST_F(FileInputTest, PlaysEveryDecodedSampleThenReportsTheEndOnce) {
  constexpr int kFrames = 48000 + 480 * 7 + 123;  // not a whole number of blocks
  ASSERT_TRUE(test::MakeOpusTone(dir_.path(), "song.opus", 660, kFrames));
  const auto reference = test::DecodeAll(Path("song.opus"));
  ASSERT_EQ(reference.size(), size_t(kFrames) * 2);

  bm::test::LogCapture log;
  EndCounter ends;
  FileInput input(Path("song.opus"));
  input.SetObserver(&ends);
  input.SetId(100003);
  ASSERT_TRUE(input.StartReader());
  EXPECT_EQ(log.Count("FileInput::Listen() - File with path '" + Path("song.opus") + "' was successfully opened."),
            1u);
  input.Play();
  auto pulled = PullToEnd(input, ends, 0);
  ASSERT_EQ(ends.Count(), 1u);
  EXPECT_EQ(ends.ids[0], 100003);
  EXPECT_FALSE(input.IsPlaying());
  ASSERT_EQ(pulled.size() % 960, 0u);
  ASSERT_GE(pulled.size(), reference.size());
  ASSERT_LT(pulled.size(), reference.size() + 960);
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), pulled.begin()));
  for (size_t i = reference.size(); i < pulled.size(); ++i) ASSERT_EQ(pulled[i], 0) << i;

  // No second report while stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ends.Count(), 1u);

  // Again from the start.
  input.Play();
  auto again = PullToEnd(input, ends, 1);
  EXPECT_EQ(ends.Count(), 2u);
  ASSERT_GE(again.size(), reference.size());
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), again.begin()));
}

TEST_F(FileInputTest, StopEmptiesThroughTheConsumerAndRestartsFromTheBeginning) {
  ASSERT_TRUE(test::MakeOpusTone(dir_.path(), "t.opus", 440, 96000));
  const auto reference = test::DecodeAll(Path("t.opus"));
  FileInput input(Path("t.opus"));
  ASSERT_TRUE(input.StartReader());
  input.Play();
  std::vector<int16_t> block(960);
  ASSERT_TRUE(bm::test::WaitFor([&] { return input.BufferedSamples() >= 960; }));
  input.Process(block.data(), 480);
  input.Stop();
  EXPECT_FALSE(input.IsPlaying());
  // Stopped, the next block is silence and the stale samples are dropped by
  // the reader of the ring.
  input.Process(block.data(), 480);
  EXPECT_EQ(block, std::vector<int16_t>(960, 0));
  EXPECT_EQ(input.BufferedSamples(), 0);
  input.Play();
  ASSERT_TRUE(bm::test::WaitFor([&] { return input.BufferedSamples() >= 960; }));
  input.Process(block.data(), 480);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), reference.begin()));
}

}  // namespace
}  // namespace quvo::mixer
