#include "audio_engine/direct_audio_sender.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netaudio_test_util.h"
#include "tests/support/log_capture.h"

namespace quvo::audio {
namespace {

using test::kFrames;

struct Sent {
  uint8_t payloadType;
  uint32_t timestamp;
  std::vector<uint8_t> payload;
};

// A voice channel as the sender sees it; records what it is given.
class FakeChannel : public SendChannel {
 public:
  FakeChannel(int id, bool sending, bool onHold, int pt) : id_(id), sending_(sending), onHold_(onHold), pt_(pt) {}
  int ChannelId() const override { return id_; }
  bool Sending() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return sending_;
  }
  bool InputIsOnHold() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return onHold_;
  }
  int SendPayloadType() const override { return pt_; }
  int SendData(uint8_t payloadType, uint32_t timestamp, const uint8_t* payload, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({payloadType, timestamp, std::vector<uint8_t>(payload, payload + length)});
    return 0;
  }
  void SetSending(bool sending) {
    std::lock_guard<std::mutex> lock(mutex_);
    sending_ = sending;
  }
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  int id_;
  bool sending_, onHold_;
  int pt_;
  std::vector<Sent> sent_;
};

class FakeRegistry : public SendChannelRegistry {
 public:
  FakeChannel* Add(int id, bool sending, bool onHold, int pt) {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.push_back(std::make_unique<FakeChannel>(id, sending, onHold, pt));
    return channels_.back().get();
  }
  void ForEachChannel(Visitor& visitor) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++walks_;
    for (auto& channel : channels_) visitor.Visit(*channel);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<FakeChannel>> channels_;
  int walks_ = 0;
};

bool WaitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Pushes `blocks` blocks of `framesPerPush` tone frames, letting the sender
// keep up so that the ring never overflows; returns once every full 10 ms
// frame has been taken.
void PushTone(DirectAudioSender& sender, long* toneFrame, int totalFrames, int framesPerPush) {
  const uint64_t start = sender.EncodedFrames();
  const long first = *toneFrame;
  for (int done = 0; done < totalFrames; done += framesPerPush) {
    const int n = std::min(framesPerPush, totalFrames - done);
    const std::vector<int16_t> block = test::Tone(*toneFrame, n);
    sender.Push(block.data(), n);
    *toneFrame += n;
    const uint64_t due = (*toneFrame - first) / kFrames;
    ASSERT_TRUE(WaitUntil([&] { return sender.EncodedFrames() >= start + due; }));
  }
}

TEST(DirectAudioSenderTest, WhoReceivesTable) {
  struct Row {
    std::string name;
    bool sending, onHold;
    int pt;
    bool receives;
  };
  const std::vector<Row> rows = {
      {"sending, 111", true, false, 111, true},   {"sending, 109", true, false, 109, true},
      {"not sending", false, false, 111, false},  {"on hold", true, true, 111, false},
      {"on hold, not sending", false, true, 109, false},
      // Whatever number the peer gave Opus is the one it gets.
      {"peer's Opus is 120", true, false, 120, true}, {"peer's Opus is 96", true, false, 96, true},
      {"no Opus send codec", true, false, -1, false}, {"no Opus send codec again", true, false, -1, false},
  };
  test::LogCapture log;
  FakeRegistry registry;
  std::vector<FakeChannel*> channels;
  for (size_t i = 0; i < rows.size(); ++i) {
    channels.push_back(registry.Add(static_cast<int>(i), rows[i].sending, rows[i].onHold, rows[i].pt));
  }
  DirectAudioSender sender(&registry);
  ASSERT_TRUE(sender.HasEncoder());
  sender.RefreshSendingState();
  long tone = 0;
  PushTone(sender, &tone, 5 * kFrames, kFrames);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto sent = channels[i]->sent();
    ASSERT_EQ(sent.size(), rows[i].receives ? 5u : 0u);
    for (size_t k = 0; k < sent.size(); ++k) {
      EXPECT_EQ(sent[k].payloadType, rows[i].pt);
      EXPECT_EQ(sent[k].timestamp, DirectAudioSender::kFirstTimestamp + 480u * k);
    }
  }
  EXPECT_EQ(log.Count("does not support the required pltype"), 1) << "one record per sender";
  EXPECT_EQ(log.Count("DirectAudioSender::EncodeAndSend() - Receiver (Channel ID=7) does not support the required pltype"), 1);
}

// One encode per 10 ms frame, whatever the number of channels: every channel
// gets the very same bytes and timestamps, and they decode to the tone.
TEST(DirectAudioSenderTest, OneEncodePerFrameForAnyNumberOfChannels) {
  for (int count : {1, 4, 16}) {
    SCOPED_TRACE(count);
    FakeRegistry registry;
    std::vector<FakeChannel*> channels;
    for (int i = 0; i < count; ++i) channels.push_back(registry.Add(i, true, false, i % 2 ? 109 : 111));
    DirectAudioSender sender(&registry);
    sender.RefreshSendingState();
    long tone = 0;
    constexpr int kBlocks = 30;
    // Pushes of 128 frames: packets follow 10 ms frames, not pushes.
    PushTone(sender, &tone, kBlocks * kFrames, 128);
    EXPECT_EQ(sender.EncodedFrames(), static_cast<uint64_t>(kBlocks));
    EXPECT_EQ(sender.NextTimestamp(), DirectAudioSender::kFirstTimestamp + 480u * kBlocks);
    const auto reference = channels[0]->sent();
    ASSERT_EQ(reference.size(), static_cast<size_t>(kBlocks));
    for (FakeChannel* channel : channels) {
      const auto sent = channel->sent();
      ASSERT_EQ(sent.size(), reference.size());
      for (size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k].payload, reference[k].payload);
        EXPECT_EQ(sent[k].timestamp, reference[k].timestamp);
      }
    }
    // The payloads are the tone.
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    std::vector<int16_t> pcm(5760 * 2);
    for (size_t k = 0; k < reference.size(); ++k) {
      ASSERT_LE(reference[k].payload.size(), 256u);
      ASSERT_EQ(opus_decode(decoder, reference[k].payload.data(), static_cast<opus_int32>(reference[k].payload.size()),
                            pcm.data(), 5760, 0),
                kFrames);
      if (k >= 10) {
        EXPECT_GT(test::ToneSnrDb(pcm.data(), kFrames, static_cast<long>(k) * kFrames - test::kLookahead), 20.0)
            << "frame " << k;
      }
    }
    opus_decoder_destroy(decoder);
  }
}

TEST(DirectAudioSenderTest, NothingIsBufferedWhileNobodySends) {
  FakeRegistry registry;
  FakeChannel* channel = registry.Add(1, false, false, 111);
  DirectAudioSender sender(&registry);
  sender.RefreshSendingState();
  const std::vector<int16_t> block = test::Tone(0, 512);
  sender.Push(block.data(), 512);
  EXPECT_EQ(sender.BufferedSamples(), 0);
  EXPECT_EQ(sender.NextTimestamp(), DirectAudioSender::kFirstTimestamp) << "the timestamp stands still";
  EXPECT_FALSE(sender.ThreadStarted()) << "nobody sends: no thread";

  // A channel that starts sending is seen at the refresh the engine makes
  // after every start.
  channel->SetSending(true);
  sender.RefreshSendingState();
  long tone = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<int16_t> b = test::Tone(tone, kFrames);
    sender.Push(b.data(), kFrames);
    tone += kFrames;
    return !channel->sent().empty();
  }));
  EXPECT_EQ(channel->sent().front().timestamp, DirectAudioSender::kFirstTimestamp);
}

// The sender thread's periodic refresh and a control thread's refresh after
// a start can overlap: the walk that began before the start must not store
// its answer ("nobody sends") over the later one, or the start is undone
// until the next refresh and the first captured blocks are not sent.
TEST(DirectAudioSenderTest, ARefreshThatBeganBeforeAStartDoesNotUndoIt) {
  // One channel whose first Sending() reads its flag, then holds the walk
  // until released; the registry walks without a lock, as the engine's does.
  class HeldChannel : public SendChannel {
   public:
    int ChannelId() const override { return 1; }
    bool Sending() const override {
      const bool answer = sending.load();
      if (hold.exchange(false)) {
        held.store(true);
        while (!release.load()) std::this_thread::yield();
      }
      return answer;
    }
    bool InputIsOnHold() const override { return false; }
    int SendPayloadType() const override { return 111; }
    int SendData(uint8_t, uint32_t, const uint8_t*, size_t) override { return 0; }
    std::atomic<bool> sending{false}, release{false};
    mutable std::atomic<bool> hold{true}, held{false};
  } channel;
  class OneChannel : public SendChannelRegistry {
   public:
    explicit OneChannel(SendChannel* channel) : channel_(channel) {}
    void ForEachChannel(Visitor& visitor) override { visitor.Visit(*channel_); }

   private:
    SendChannel* channel_;
  } registry(&channel);
  // No thread of its own: the two refreshes below are the only ones.
  DirectAudioSender sender(&registry, DirectAudioSender::kFirstTimestamp, false);

  std::thread early([&] { sender.RefreshSendingState(); });
  ASSERT_TRUE(WaitUntil([&] { return channel.held.load(); }));
  channel.sending.store(true);  // the start, then its refresh
  std::atomic<bool> lateDone{false};
  std::thread late([&] {
    sender.RefreshSendingState();
    lateDone.store(true);
  });
  // Room for the later refresh to finish first, which it must not do.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (!lateDone.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  channel.release.store(true);
  early.join();
  late.join();

  const std::vector<int16_t> block = test::Tone(0, kFrames);
  sender.Push(block.data(), kFrames);
  EXPECT_EQ(sender.BufferedSamples(), 2 * kFrames) << "the start stays seen";
}

TEST(DirectAudioSenderTest, TimestampWrapsModulo2To32) {
  FakeRegistry registry;
  FakeChannel* channel = registry.Add(1, true, false, 111);
  // Start at the frame 1380726 frames after the first.
  const uint32_t start = DirectAudioSender::kFirstTimestamp + 480u * 1380726u;
  DirectAudioSender sender(&registry, start);
  sender.RefreshSendingState();
  long tone = 0;
  PushTone(sender, &tone, 3 * kFrames, kFrames);
  const auto sent = channel->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].timestamp, 4294966495u);
  EXPECT_EQ(sent[1].timestamp, 4294966975u);
  EXPECT_EQ(sent[2].timestamp, 159u) << "the 1380728th frame after the first";
}

// The sender never writes past its ring or its packet buffer, whatever the
// size of a push; a surplus beyond the ring is dropped.
TEST(DirectAudioSenderTest, OversizedPushesAreCutToTheRing) {
  FakeRegistry registry;
  FakeChannel* channel = registry.Add(1, true, false, 111);
  DirectAudioSender sender(&registry);
  sender.RefreshSendingState();
  const std::vector<int16_t> huge = test::Tone(0, 100000);
  sender.Push(huge.data(), 100000);
  sender.Push(nullptr, 480);
  sender.Push(huge.data(), -5);
  ASSERT_TRUE(WaitUntil([&] { return sender.BufferedSamples() < DirectAudioSender::kFrameSamples; }));
  // At most the ring's capacity was taken: 4096 samples are four frames.
  EXPECT_LE(channel->sent().size(), 4u);
  EXPECT_GE(channel->sent().size(), 1u);
}

// A sender that falls behind (its thread held up for more than the ring
// holds) loses whole frames, never part of one: a part left in the ring
// would stay there and delay every later frame by as much.
TEST(DirectAudioSenderTest, ABlockThatDoesNotFitLeavesNoPartOfAFrameBehind) {
  FakeRegistry registry;
  FakeChannel* channel = registry.Add(1, true, false, 111);
  DirectAudioSender sender(&registry, DirectAudioSender::kFirstTimestamp, false);
  sender.RefreshSendingState();
  long tone = 0;
  // Five 10 ms blocks while the sender does not run: four fit the ring.
  for (int i = 0; i < 5; ++i) {
    const std::vector<int16_t> block = test::Tone(tone, kFrames);
    sender.Push(block.data(), kFrames);
    tone += kFrames;
  }
  EXPECT_EQ(sender.ProcessPending(), 4);
  EXPECT_EQ(sender.BufferedSamples(), 0) << "no part of the dropped block waits in the ring";
  // From here on every block is sent as soon as it is pushed.
  for (int i = 0; i < 3; ++i) {
    const std::vector<int16_t> block = test::Tone(tone, kFrames);
    sender.Push(block.data(), kFrames);
    tone += kFrames;
    EXPECT_EQ(sender.ProcessPending(), 1);
    EXPECT_EQ(sender.BufferedSamples(), 0);
  }
  EXPECT_EQ(channel->sent().size(), 7u);
}

TEST(DirectAudioSenderTest, StopsItsThreadWithFramesPending) {
  FakeRegistry registry;
  registry.Add(1, true, false, 111);
  for (int i = 0; i < 20; ++i) {
    DirectAudioSender sender(&registry);
    sender.RefreshSendingState();
    const std::vector<int16_t> block = test::Tone(0, 2048);
    sender.Push(block.data(), 2048);
  }
}

// The scheduling policy of this process's thread with that name, or -1.
int PolicyOfThreadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (taskName == name) return sched_getscheduler(std::stoi(task.path().filename().string()));
  }
  return -1;
}

// The encoder thread is woken by the capture callback every 10 ms: it asks
// for real-time scheduling as the sound card's threads do; a refusal is
// logged and the sender works on.
TEST(DirectAudioSenderTest, ItsThreadAsksForRealtimeScheduling) {
  bm::test::LogCapture log;
  FakeRegistry registry;
  auto channel = registry.Add(1, true, false, 111);
  DirectAudioSender sender(&registry);
  const std::string refused = "The VoiceSender thread runs at normal priority";
  sender.RefreshSendingState();
  const std::vector<int16_t> block = test::Tone(0, kFrames);
  sender.Push(block.data(), kFrames);
  ASSERT_TRUE(WaitUntil([&] { return PolicyOfThreadNamed("VoiceSender") == SCHED_FIFO || log.Contains(refused); }));
  ASSERT_TRUE(WaitUntil([&] { return channel->sent().size() == 1; }));
}

// The voluntary context switches of this process's thread with that name
// (each one a sleep that ended), or -1.
long SleepsOfThreadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (taskName != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
  }
  return -1;
}

// A sender nobody sends through (the sound-clip engine's, or any sender
// before the first peer) has no thread; once started, its thread sleeps
// without a deadline while no frame comes, instead of waking every 10 ms.
TEST(DirectAudioSenderTest, StartsItsThreadWhenAChannelSendsAndSleepsWhileNoFrameComes) {
  FakeRegistry registry;
  FakeChannel* channel = registry.Add(1, true, false, 111);
  DirectAudioSender sender(&registry);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sender.ThreadStarted());
  EXPECT_EQ(SleepsOfThreadNamed("VoiceSender"), -1) << "no thread before a refresh finds a channel sending";

  sender.RefreshSendingState();
  long tone = 0;
  PushTone(sender, &tone, 3 * kFrames, kFrames);
  EXPECT_TRUE(sender.ThreadStarted());
  EXPECT_EQ(channel->sent().size(), 3u);

  // The peer stops; the capture thread pushes on, but nothing is buffered.
  channel->SetSending(false);
  sender.RefreshSendingState();
  ASSERT_TRUE(WaitUntil([&] { return SleepsOfThreadNamed("VoiceSender") >= 0; }));
  const long before = SleepsOfThreadNamed("VoiceSender");
  for (int i = 0; i < 30; ++i) {
    const std::vector<int16_t> block = test::Tone(tone, kFrames);
    sender.Push(block.data(), kFrames);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A 10 ms deadline would have woken it about 30 times.
  EXPECT_LE(SleepsOfThreadNamed("VoiceSender") - before, 2);
  EXPECT_EQ(channel->sent().size(), 3u);
}

// The ids of this process's threads.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(task.path().filename().string());
  }
  return ids;
}

// The capture callback never starts a thread (an allocation, a clone and a
// possible exception on the real-time thread, and a thread that would
// inherit its scheduling): the control thread's refresh that first finds a
// channel sending starts it, before any block is pushed.
TEST(DirectAudioSenderTest, TheRefreshThatFindsAChannelSendingStartsTheThreadNotPush) {
  FakeRegistry registry;
  FakeChannel* channel = registry.Add(1, true, false, 111);
  DirectAudioSender sender(&registry);
  sender.RefreshSendingState();
  EXPECT_TRUE(sender.ThreadStarted()) << "started by the refresh, before any Push";
  ASSERT_TRUE(WaitUntil([] { return SleepsOfThreadNamed("VoiceSender") >= 0; }));

  // The capture thread exists before the threads are listed; it then pushes
  // 30 ms and waits until the list is taken again.
  std::atomic<int> step{0};
  std::thread capture([&] {
    while (step.load() != 1) std::this_thread::yield();
    for (long tone = 0; tone < 3 * kFrames; tone += kFrames) {
      const std::vector<int16_t> block = test::Tone(tone, kFrames);
      sender.Push(block.data(), kFrames);
    }
    step = 2;
    while (step.load() != 3) std::this_thread::yield();
  });
  const std::set<std::string> before = ThreadIds();
  step = 1;
  ASSERT_TRUE(WaitUntil([&] { return step.load() == 2 && channel->sent().size() == 3; }));
  const std::set<std::string> after = ThreadIds();
  step = 3;
  capture.join();
  EXPECT_EQ(before, after) << "Push started a thread";
}

}  // namespace
}  // namespace quvo::audio
