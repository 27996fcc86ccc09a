/*
 * Tests the mixing building blocks with small fakes: ConstantNode feeds one value into every
 * interleaved stereo sample, CollectingOutput keeps the last block pushed to it, and Mix runs one
 * Process over a buffer pre-filled with 12345 so any sample the mixdown leaves unwritten stands
 * out. The cases cover the mixdown's knee and volume, output fan-out, node volume clamping, the
 * level meter's eleven-block period, LocalNode's pass-through and ChannelInput's pull from its
 * channel.
 */
#include "audio_engine/mixdown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "audio_engine/channel_input.h"
#include "audio_engine/local_node.h"
#include "audio_engine/audio_level.h"

namespace quvo::mixer {
namespace {

// A node that delivers one constant value in every sample.
class ConstantNode : public MixerNode {
 public:
  explicit ConstantNode(int16_t value) : value_(value) {}
  void Process(int16_t* out, int frames) override {
    for (int i = 0; i < frames * 2; ++i) out[i] = value_;
  }

 private:
  int16_t value_;
};

class CollectingOutput : public MixerOutput {
 public:
  // Assigns rather than appends, so got holds only the most recent block of frames*2 interleaved
  // samples.
  void Push(const int16_t* samples, int frames) override { got.assign(samples, samples + frames * 2); }
  std::vector<int16_t> got;
};

std::vector<int16_t> Mix(Mixdown& mixdown, int frames = 4) {
  std::vector<int16_t> out(frames * 2, 12345);
  mixdown.Process(out.data(), frames);
  return out;
}

// An empty mixdown reports volume 0 and writes silence over the 12345 fill; adding an input makes
// it 1, and removing it brings back 0.
TEST(MixdownTest, WithoutInputsIsSilentWithVolumeZero) {
  Mixdown mixdown("Main Mixdown");
  EXPECT_EQ(mixdown.GetVolume(), 0.0f);
  for (int16_t s : Mix(mixdown)) EXPECT_EQ(s, 0);
  ConstantNode a(5);
  mixdown.AddInput(&a);
  EXPECT_EQ(mixdown.GetVolume(), 1.0f);
  mixdown.RemoveInput(&a);
  EXPECT_EQ(mixdown.GetVolume(), 0.0f);
}

// The knee: sums up to the threshold pass, larger ones are bent towards full
// scale and limited there; each input is added to the running, bent sum.
TEST(MixdownTest, KneeTable) {
  // Worked rows: 22936 is the largest sum that passes unchanged, and 22937 comes out at 22936. Two
  // full-scale inputs give 25204 after the first, then 25204 + 32767 = 57971 is bent to 31021.
  // Volume 0.5 scales each 10000 to 5000 before they sum to 10000, and 20000 with -20000 cancels
  // to 0.
  struct Case {
    std::vector<int16_t> inputs;
    float volume;
    int16_t expected;
  } cases[] = {
      {{22936}, 1.0f, 22936},
      {{-22936}, 1.0f, -22936},
      {{1000}, 1.0f, 1000},
      {{22937}, 1.0f, 22936},
      {{30000}, 1.0f, 24566},
      {{-30000}, 1.0f, -24566},
      {{32767}, 1.0f, 25204},
      {{32767, 32767}, 1.0f, 31021},
      {{32767}, 2.0f, 32767},
      {{32767}, 3.0f, 32767},
      {{-32767}, 3.0f, -32767},
      {{10000, 10000}, 1.0f, 20000},
      {{10000, 10000}, 0.5f, 10000},
      {{20000, -20000}, 1.0f, 0},
  };
  for (const auto& c : cases) {
    Mixdown mixdown("m");
    // Nodes live behind unique_ptr so their addresses stay fixed while the vector grows, because
    // the mixdown keeps only raw pointers.
    std::vector<std::unique_ptr<ConstantNode>> nodes;
    for (int16_t v : c.inputs) {
      nodes.push_back(std::make_unique<ConstantNode>(v));
      nodes.back()->SetVolume(c.volume);
      mixdown.AddInput(nodes.back().get());
    }
    for (int16_t s : Mix(mixdown)) EXPECT_EQ(s, c.expected) << c.inputs[0] << " x" << c.inputs.size() << " v" << c.volume;
  }
}

TEST(MixdownTest, ClipThresholdLimits) {
  Mixdown mixdown("m");
  // 0.04 and 1.5 lie outside the accepted range and NaN is refused; the Knee(30000) check proves
  // none of them changed the default curve.
  EXPECT_FALSE(mixdown.SetClipThreshold(0.04f));
  EXPECT_FALSE(mixdown.SetClipThreshold(1.5f));
  EXPECT_FALSE(mixdown.SetClipThreshold(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(mixdown.Knee(30000), 24566);  // unchanged defaults
  // With threshold 1.0 every sum up to full scale passes unchanged and anything beyond is limited
  // to ±32767, as 40000 and -40000 show.
  ASSERT_TRUE(mixdown.SetClipThreshold(1.0f));
  EXPECT_EQ(mixdown.Knee(32767), 32767);
  EXPECT_EQ(mixdown.Knee(30000), 30000);
  EXPECT_EQ(mixdown.Knee(40000), 32767);
  EXPECT_EQ(mixdown.Knee(-40000), -32767);
  ASSERT_TRUE(mixdown.SetClipThreshold(0.7f));
  EXPECT_EQ(mixdown.Knee(65534), 32767);
}

TEST(MixdownTest, PushesTheSumToItsOutputs) {
  Mixdown mixdown("m");
  ConstantNode a(100), b(-30);
  mixdown.AddInput(&a);
  mixdown.AddInput(&b);
  CollectingOutput out1, out2;
  mixdown.AddOutput(&out1);
  mixdown.AddOutput(&out2);
  Mix(mixdown, 8);
  // 100 + (-30) = 70 in each of the 16 samples of 8 stereo frames, pushed alike to both outputs.
  EXPECT_EQ(out1.got, std::vector<int16_t>(16, 70));
  EXPECT_EQ(out2.got, std::vector<int16_t>(16, 70));
  mixdown.RemoveOutput(&out1);
  out1.got.clear();
  Mix(mixdown, 8);
  EXPECT_TRUE(out1.got.empty());
}

TEST(MixerNodeTest, VolumesAreClampedAndNonFiniteRefused) {
  ConstantNode node(1);
  struct Case {
    float set;
    bool accepted;
    float result;
  } cases[] = {{0.5f, true, 0.5f},
               {-1.0f, true, 0.0f},
               {1e9f, true, MixerNode::kMaxVolume},
               {std::numeric_limits<float>::quiet_NaN(), false, 0.25f},
               {std::numeric_limits<float>::infinity(), false, 0.25f},
               {-std::numeric_limits<float>::infinity(), false, 0.25f}};
  for (const auto& c : cases) {
    // Reset to 0.25 before each case, so a refused value shows as 0.25 left in place, while a
    // negative one clamps to 0 and 1e9 to kMaxVolume.
    node.SetVolume(0.25f);
    EXPECT_EQ(node.SetVolume(c.set), c.accepted) << c.set;
    EXPECT_EQ(node.GetVolume(), c.result) << c.set;
  }
  EXPECT_TRUE(node.SetVolumePercent(50));
  EXPECT_FLOAT_EQ(node.GetVolume(), 0.5f);
}

TEST(AudioLevelTest, UpdatesEveryEleventhBlockWithTheTable) {
  struct Case {
    int16_t peak;
    int level;
    int fullRange;
  } cases[] = {{0, 0, 0},         {250, 0, 250},     {251, 1, 251},     {999, 1, 999},
               {1000, 1, 1000},   {2000, 2, 2000},   {4500, 4, 4500},   {9999, 5, 9999},
               {15000, 7, 15000}, {21999, 8, 21999}, {22000, 9, 22000}, {32767, 9, 32767},
               {-32768, 9, 32767}, {-251, 1, 251}};
  for (const auto& c : cases) {
    webrtc::voe::AudioLevel level;
    // 960 samples make one block of 480 stereo frames, with the peak placed at sample 7.
    std::vector<int16_t> block(960, 0);
    block[7] = c.peak;
    // Ten blocks leave both published values at 0; only the eleventh publishes the period's peak,
    // and -32768 is published as 32767.
    for (int i = 0; i < 10; ++i) level.ComputeLevel(block.data(), 480, 2);
    EXPECT_EQ(level.Level(), 0) << c.peak;
    EXPECT_EQ(level.LevelFullRange(), 0) << c.peak;
    level.ComputeLevel(block.data(), 480, 2);
    EXPECT_EQ(level.Level(), c.level) << c.peak;
    EXPECT_EQ(level.LevelFullRange(), c.fullRange) << c.peak;
  }
}

TEST(AudioLevelTest, DecaysToAQuarterAndClearsFromAnotherThread) {
  webrtc::voe::AudioLevel level;
  std::vector<int16_t> loud(960, 0), quiet(960, 0);
  loud[3] = 20000;
  level.ComputeLevel(loud.data(), 480, 2);
  for (int i = 0; i < 10; ++i) level.ComputeLevel(quiet.data(), 480, 2);
  EXPECT_EQ(level.Level(), 8);  // 20000 / 1000 = 20
  // The next period starts from 20000 >> 2 = 5000 although only silence came.
  for (int i = 0; i < 11; ++i) level.ComputeLevel(quiet.data(), 480, 2);
  EXPECT_EQ(level.LevelFullRange(), 5000);
  EXPECT_EQ(level.Level(), 4);
  // Clear resets what is published at once and the period at the next block.
  std::thread([&] { level.Clear(); }).join();
  EXPECT_EQ(level.Level(), 0);
  EXPECT_EQ(level.LevelFullRange(), 0);
  for (int i = 0; i < 11; ++i) level.ComputeLevel(quiet.data(), 480, 2);
  EXPECT_EQ(level.LevelFullRange(), 0);
  // One mono block counts its samples per channel.
  std::vector<int16_t> mono(480, 0);
  mono[479] = 3000;
  for (int i = 0; i < 11; ++i) level.ComputeLevel(mono.data(), 480, 1);
  EXPECT_EQ(level.LevelFullRange(), 3000);
}

TEST(LocalNodeTest, PassesThroughRingAndOutputs) {
  LocalNode node("Local Input");
  CollectingOutput out;
  node.AddOutput(&out);
  std::vector<int16_t> block(100);
  for (int i = 0; i < 100; ++i) block[i] = static_cast<int16_t>(i + 1);
  node.Push(block.data(), 50);
  EXPECT_EQ(out.got, block);
  // Asked for 480 frames, it writes the 100 samples it has; inside a mixdown
  // the other 860 are silence.
  std::vector<int16_t> direct(960, -5);
  node.Process(direct.data(), 480);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(direct[i], i + 1);
  // ASSERT stops at the first overwritten sample instead of reporting up to 860 failures.
  for (int i = 100; i < 960; ++i) ASSERT_EQ(direct[i], -5);

  // Pushed again so the ring holds the block when the mixdown pulls it.
  node.Push(block.data(), 50);
  Mixdown mixdown("m");
  mixdown.AddInput(&node);
  std::vector<int16_t> mixed(960, -5);
  mixdown.Process(mixed.data(), 480);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(mixed[i], i + 1);
  for (int i = 100; i < 960; ++i) ASSERT_EQ(mixed[i], 0);
}

TEST(LocalNodeTest, LevelReachesNinetyNineAfterElevenLoudBlocks) {
  LocalNode node("n");
  std::vector<int16_t> quiet(960, 0), loud(960, 0);
  loud[3] = 32767;
  // Eleven blocks close one level period, so each burst of eleven publishes once: silence gives 0,
  // a full-scale peak 99.
  for (int i = 0; i < 11; ++i) node.Push(quiet.data(), 480);
  EXPECT_EQ(node.GetLevel(), 0);
  for (int i = 0; i < 11; ++i) node.Push(loud.data(), 480);
  EXPECT_EQ(node.GetLevel(), 99);
}

class FakeChannel : public ChannelAudioSource {
 public:
  int ChannelId() const override { return 7; }
  // Returns false, yet the test below still hears 300, so the mixdown uses the pulled samples
  // whatever this reports.
  bool PullDecodedAudio(int16_t* out, int frames) override {
    for (int i = 0; i < frames * 2; ++i) out[i] = 300;
    ++pulls;
    return false;
  }
  int pulls = 0;
};

TEST(ChannelInputTest, PullsTheChannelsDecodedAudio) {
  FakeChannel channel;
  ChannelInput input(&channel);
  Mixdown mixdown("Main Mixdown");
  mixdown.AddInput(&input);
  auto out = Mix(mixdown, 480);
  // One Process of 480 frames pulls the channel exactly once.
  EXPECT_EQ(channel.pulls, 1);
  for (int16_t s : out) ASSERT_EQ(s, 300);
  // With a null channel, Process leaves the buffer as it was, here ten samples of 4.
  ChannelInput empty(nullptr);
  std::vector<int16_t> block(10, 4);
  empty.Process(block.data(), 5);
  EXPECT_EQ(block, std::vector<int16_t>(10, 4));
}

}  // namespace
}  // namespace quvo::mixer
