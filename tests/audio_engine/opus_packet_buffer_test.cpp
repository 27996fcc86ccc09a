#include "audio_engine/opus_packet_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "netaudio_test_util.h"

namespace quvo::audio {
namespace {

OpusPacket MakePacket(uint16_t seq, uint8_t tag = 0) {
  OpusPacket p;
  p.data.reset(new uint8_t[1]{tag});
  p.length = 1;
  p.sequenceNumber = seq;
  p.timestamp = seq * 480u;
  return p;
}

// Get that returns the handed-out number or -1.
int GetSeq(OpusPacketBuffer& buffer) {
  OpusPacket out;
  if (!buffer.Get(&out)) return -1;
  return out.sequenceNumber.value();
}

TEST(SequenceNumberTest, WrapAwareOrder) {
  struct Row {
    uint16_t a, b;
    bool aOlder, bOlder;
  };
  const std::vector<Row> rows = {
      {1, 2, true, false},         {2, 1, false, true},         {5, 5, false, false},
      {0, 15999, true, false},     {0, 16000, false, true},     {65535, 8, true, false},
      {65000, 1000, true, false},  {1000, 65000, false, true},  {20000, 0, true, false},
      {65535, 0, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.a) + " vs " + std::to_string(row.b));
    EXPECT_EQ(SequenceNumber(row.a) < SequenceNumber(row.b), row.aOlder);
    EXPECT_EQ(SequenceNumber(row.b) < SequenceNumber(row.a), row.bOlder);
    EXPECT_EQ(SequenceNumber(row.a) <= SequenceNumber(row.b), row.aOlder || row.a == row.b);
  }
  SequenceNumber s(65535);
  EXPECT_EQ((s++).value(), 65535);
  EXPECT_EQ(s.value(), 0);
  EXPECT_EQ(SequenceNumber::Forward(65530, 4), 10);
}

TEST(OpusPacketBufferTest, GetBeforeAnyPacketChangesNothing) {
  OpusPacketBuffer buffer;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetSeq(buffer), -1);
  EXPECT_FALSE(buffer.Started());
  buffer.Insert(MakePacket(1234));
  EXPECT_EQ(GetSeq(buffer), 1234) << "the first packet goes out at the first Get after it";
  EXPECT_EQ(buffer.NextSequenceNumber(), 1235);
}

// The flush rule works on the plain 16-bit distance to the oldest queued
// packet: 1001..15999 empties the queue (with a Warning); the rest is kept.
TEST(OpusPacketBufferTest, DistanceRuleTable) {
  struct Row {
    uint16_t top, incoming;
    bool flushed;
    uint16_t expectedTop;
  };
  const std::vector<Row> rows = {
      {65535, 8, false, 65535},   // plain 65527; 65535 is older across the wrap
      {1000, 2000, false, 1000},  // 1000 exactly: kept
      {1000, 2001, true, 2001},   {1000, 16999, true, 16999}, {1000, 17000, false, 17000},
      {65000, 1000, false, 65000},  // plain 64000: kept although 1536 apart across the wrap
      {5000, 3999, true, 3999},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.top) + " then " + std::to_string(row.incoming));
    test::LogCapture log;
    OpusPacketBuffer buffer;
    buffer.Insert(MakePacket(row.top));
    buffer.Insert(MakePacket(row.incoming));
    EXPECT_EQ(buffer.Size(), row.flushed ? 1u : 2u);
    EXPECT_EQ(log.Count("OpusPacketBuffer::MaintainBufferSize() - The sequence number distance was > 1000"),
              row.flushed ? 1 : 0);
    EXPECT_EQ(buffer.GetCounters().droppedByFlush, row.flushed ? 1u : 0u);
    OpusPacket out;
    // The expectation starts at the oldest queued number, which is handed out
    // first (the kept row with the wrap shows the wrap-aware order).
    ASSERT_TRUE(buffer.Get(&out));
    EXPECT_EQ(out.sequenceNumber.value(), row.expectedTop);
  }
}

TEST(OpusPacketBufferTest, ThirdInsertWithoutGetKeepsOnlyTheNewest) {
  OpusPacketBuffer buffer;
  buffer.Insert(MakePacket(10));
  buffer.Insert(MakePacket(11));
  buffer.Insert(MakePacket(12));
  EXPECT_EQ(buffer.Size(), 1u);
  EXPECT_EQ(buffer.GetCounters().droppedBySize, 2u);
  EXPECT_EQ(GetSeq(buffer), 12);
}

TEST(OpusPacketBufferTest, PacketAheadIsHeldBackUntilTheExpectationReachesIt) {
  OpusPacketBuffer buffer;
  buffer.Insert(MakePacket(99));
  EXPECT_EQ(GetSeq(buffer), 99);  // expectation now 100
  buffer.Insert(MakePacket(103));
  EXPECT_EQ(GetSeq(buffer), -1);   // 101
  EXPECT_EQ(GetSeq(buffer), -1);   // 102
  EXPECT_EQ(GetSeq(buffer), 103);  // 103
}

TEST(OpusPacketBufferTest, LatePacketFillsAGapInOrder) {
  OpusPacketBuffer buffer;
  buffer.Insert(MakePacket(1));
  EXPECT_EQ(GetSeq(buffer), 1);  // expectation 2
  buffer.Insert(MakePacket(4));
  EXPECT_EQ(GetSeq(buffer), -1) << "3 is missing; 4 waits";  // expectation 3
  buffer.Insert(MakePacket(3));
  EXPECT_EQ(GetSeq(buffer), 3);
  EXPECT_EQ(GetSeq(buffer), 4);
}

TEST(OpusPacketBufferTest, DuplicatesAndPacketsBehindWhatWasPlayedAreDropped) {
  test::LogCapture log;
  OpusPacketBuffer buffer;
  buffer.Insert(MakePacket(50, 1));
  buffer.Insert(MakePacket(50, 2));  // duplicate of a queued packet
  EXPECT_EQ(buffer.Size(), 1u);
  OpusPacket out;
  ASSERT_TRUE(buffer.Get(&out));
  EXPECT_EQ(out.data[0], 1);
  buffer.Insert(MakePacket(50, 3));  // duplicate of the one just played
  buffer.Insert(MakePacket(45, 4));  // behind it
  EXPECT_EQ(buffer.Size(), 0u);
  const auto counters = buffer.GetCounters();
  EXPECT_EQ(counters.duplicates, 2u);
  EXPECT_EQ(counters.late, 1u);
  EXPECT_EQ(log.Count("Dropped duplicate packet 50"), 2);
  EXPECT_EQ(log.Count("Dropped late packet 45"), 1);
  // Far behind is a new stream, not a late packet.
  buffer.Insert(MakePacket(50 - OpusPacketBuffer::kLateWindow - 1));
  EXPECT_EQ(buffer.Size(), 1u);
}

// A peer that restarts its sender comes back under a new SSRC with a fresh
// random first number; one that lands just behind what was played is a new
// stream, played from its first packet on, not a run of late packets.
TEST(OpusPacketBufferTest, ANewSsrcIsPlayedAtOnceWhereverItsNumbersLie) {
  for (int behind : {1, 50, 99}) {
    SCOPED_TRACE(behind);
    test::LogCapture log;
    OpusPacketBuffer buffer;
    uint16_t seq = 1000;
    for (int i = 0; i < 20; ++i, ++seq) {
      OpusPacket p = MakePacket(seq);
      p.ssrc = 111;
      buffer.Insert(std::move(p));
      ASSERT_EQ(GetSeq(buffer), seq);
    }
    // The old stream left one packet queued that the new one replaces.
    OpusPacket leftover = MakePacket(seq);
    leftover.ssrc = 111;
    buffer.Insert(std::move(leftover));
    const uint16_t start = static_cast<uint16_t>(seq - behind);
    for (uint16_t i = 0; i < 10; ++i) {
      OpusPacket p = MakePacket(static_cast<uint16_t>(start + i));
      p.ssrc = 222;
      buffer.Insert(std::move(p));
      EXPECT_EQ(GetSeq(buffer), start + i);
    }
    const auto counters = buffer.GetCounters();
    EXPECT_EQ(counters.late, 0u);
    EXPECT_EQ(counters.newStreams, 1u);
    EXPECT_EQ(log.Count("New stream (SSRC 222)"), 1);
  }
}

// A sender that pauses while Get keeps being called: whatever the pause, the
// packets after it are played within a few steps.
TEST(OpusPacketBufferTest, ResynchronisesAfterAnyPause) {
  for (int pause : {3, 50, 15999, 16000, 30000, 50000, 65530, 65535, 70000}) {
    SCOPED_TRACE(pause);
    OpusPacketBuffer buffer;
    uint16_t seq = 40000;
    for (int i = 0; i < 20; ++i) {
      buffer.Insert(MakePacket(seq));
      ASSERT_EQ(GetSeq(buffer), seq);
      ++seq;
    }
    for (int i = 0; i < pause; ++i) ASSERT_EQ(GetSeq(buffer), -1);
    // The sender goes on with the next numbers.
    int waited = 0;
    std::vector<int> played;
    for (int i = 0; i < 40; ++i) {
      buffer.Insert(MakePacket(static_cast<uint16_t>(seq + i)));
      const int got = GetSeq(buffer);
      if (got < 0 && played.empty()) ++waited;
      if (got >= 0) played.push_back(got);
    }
    EXPECT_LE(waited, OpusPacketBuffer::kMaxHoldBack);
    ASSERT_FALSE(played.empty());
    for (size_t i = 1; i < played.size(); ++i) {
      EXPECT_EQ(static_cast<uint16_t>(played[i] - played[i - 1]), 1) << "in order after the resync";
    }
  }
}

// A sender that jumps ahead, or restarts further back than a late packet
// could be, is followed within a few packets.
TEST(OpusPacketBufferTest, ResynchronisesAfterAJump) {
  for (int jump : {6, 100, 1001, 5000, 15999, 16000, 20000, 40000, -200, -5000, -30000}) {
    SCOPED_TRACE(jump);
    OpusPacketBuffer buffer;
    uint16_t seq = 65000;
    for (int i = 0; i < 10; ++i) {
      buffer.Insert(MakePacket(seq));
      ASSERT_EQ(GetSeq(buffer), seq);
      ++seq;
    }
    seq = static_cast<uint16_t>(seq + jump);
    int firstPlayedAt = -1;
    for (int i = 0; i < 30 && firstPlayedAt < 0; ++i) {
      buffer.Insert(MakePacket(static_cast<uint16_t>(seq + i)));
      if (GetSeq(buffer) >= 0) firstPlayedAt = i;
    }
    ASSERT_GE(firstPlayedAt, 0);
    EXPECT_LE(firstPlayedAt, OpusPacketBuffer::kMaxHoldBack);
  }
}

TEST(OpusPacketBufferTest, SizeRecordOnEvery600thGetWrittenByTheWorker) {
  test::LogCapture log;
  OpusPacketBuffer buffer;
  const std::string text = "OpusPacketBuffer::LogState() - Current Buffer Size: ";
  for (int i = 0; i < 599; ++i) GetSeq(buffer);
  buffer.FlushDeferredLog();
  EXPECT_EQ(log.Count(text), 0);
  GetSeq(buffer);  // the 600th
  EXPECT_EQ(log.Count(text), 0) << "Get itself never logs";
  buffer.Insert(MakePacket(7));  // the worker writes the record
  EXPECT_EQ(log.Count(text + "0"), 1);
  GetSeq(buffer);  // the 601st
  buffer.FlushDeferredLog();
  EXPECT_EQ(log.Count(text), 1);
}

// Worker inserts while the render side gets, on two real threads: every
// packet is handed out at most once and in increasing order.
TEST(OpusPacketBufferTest, TwoThreadsHandOutEachPacketOnceInOrder) {
  OpusPacketBuffer buffer;
  constexpr int kPackets = 20000;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < kPackets; ++i) {
      buffer.Insert(MakePacket(static_cast<uint16_t>(60000 + i)));
      if (i % 64 == 0) std::this_thread::yield();
    }
    done = true;
  });
  std::vector<uint16_t> got;
  got.reserve(kPackets);
  while (!done.load() || buffer.Size() > 0) {
    OpusPacket out;
    if (buffer.Get(&out)) got.push_back(out.sequenceNumber.value());
  }
  worker.join();
  ASSERT_FALSE(got.empty());
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_TRUE(SequenceNumber(got[i - 1]) < SequenceNumber(got[i])) << got[i - 1] << " then " << got[i];
  }
}

}  // namespace
}  // namespace quvo::audio
