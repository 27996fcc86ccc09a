/*
 * Checks a ring of int16 samples, used both through the RingBuffered wrapper and through the
 * RingBuffer functions reached via ring(). The tests cover capacity rounding, refusal of bad
 * counts, the full and empty limits, regions split at the end of storage, short reads, flushing
 * and draining, and a two-thread run. Write and Read return how many samples were actually moved,
 * so each test checks counts as well as contents.
 */
#include "audio_engine/ring_buffered.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

namespace quvo::audio {
namespace {

// Fills n samples with start, start+1, ..., so that every position holds a distinct value and a
// lost or reordered sample shows up in a comparison.
std::vector<int16_t> Ramp(int n, int start = 0) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + i);
  return v;
}

// Requests round up to the next power of two with a floor of 1: 3 becomes 4, 2880 becomes 4096,
// and exact powers such as 16384 stay. A new ring reads 0 and can take its whole capacity.
TEST(RingBufferedTest, CapacityIsNextPowerOfTwo) {
  struct Case {
    int requested, capacity;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {2880, 4096}, {16384, 16384},
               {23040, 32768}, {38400, 65536}, {65537, 131072}};
  for (const auto& c : cases) {
    RingBuffered rb(c.requested);
    EXPECT_EQ(rb.Capacity(), c.capacity) << c.requested;
    EXPECT_EQ(rb.channels(), 2);
    EXPECT_EQ(rb.ReadAvailable(), 0);
    EXPECT_EQ(rb.WriteAvailable(), c.capacity);
  }
}

TEST(RingBufferedTest, InitializeRefusesCountsThatAreNotPowersOfTwo) {
  std::vector<int16_t> storage(4096);
  RingBuffer ring;
  ASSERT_EQ(RingBuffer::Initialize(&ring, 2, 4096, storage.data()), 0);
  ASSERT_EQ(RingBuffer::Write(&ring, Ramp(10).data(), 10), 10);
  // 3000 is not a power of two and 0 is refused too. A refused Initialize returns -1 without
  // resetting, so the 4096 count and the ten samples written before survive.
  EXPECT_EQ(RingBuffer::Initialize(&ring, 2, 3000, storage.data()), -1);
  EXPECT_EQ(RingBuffer::Initialize(&ring, 2, 0, storage.data()), -1);
  // Left untouched.
  EXPECT_EQ(ring.elementCount, 4096);
  EXPECT_EQ(RingBuffer::GetReadAvailable(&ring), 10);
}

TEST(RingBufferedTest, FullRingAcceptsCapacityAndRefusesMore) {
  RingBuffered rb(4096);
  // One sample past capacity, so the extra one can be offered to the full ring and refused with 0.
  auto in = Ramp(4097);
  EXPECT_EQ(rb.Write(in.data(), 4096), 4096);
  EXPECT_EQ(rb.WriteAvailable(), 0);
  EXPECT_EQ(rb.ReadAvailable(), 4096);
  EXPECT_EQ(rb.Write(in.data() + 4096, 1), 0);
  std::vector<int16_t> out(4096);
  EXPECT_EQ(rb.Read(out.data(), 4096), 4096);
  EXPECT_EQ(out, std::vector<int16_t>(in.begin(), in.begin() + 4096));
  EXPECT_EQ(rb.ReadAvailable(), 0);
  EXPECT_EQ(rb.WriteAvailable(), 4096);
}

TEST(RingBufferedTest, WriteWrapsIntoTwoRegions) {
  RingBuffered rb(4096);
  auto first = Ramp(3000);
  std::vector<int16_t> sink(3000);
  ASSERT_EQ(rb.Write(first.data(), 3000), 3000);
  ASSERT_EQ(rb.Read(sink.data(), 3000), 3000);
  void *p1, *p2;
  int s1, s2;
  // Writing and reading 3000 leaves both positions at 3000 in a 4096 ring. A 2000-sample write
  // therefore splits into 4096 − 3000 = 1096 at the end of storage and 904 from its start, which
  // is why p2 is the buffer's base.
  EXPECT_EQ(RingBuffer::GetWriteRegions(rb.ring(), 2000, &p1, &s1, &p2, &s2), 2000);
  EXPECT_EQ(s1, 1096);
  EXPECT_EQ(s2, 904);
  EXPECT_EQ(p2, static_cast<void*>(rb.ring()->buffer));
  auto second = Ramp(2000, 5000);
  ASSERT_EQ(rb.Write(second.data(), 2000), 2000);
  // Reads see the same 1096 + 904 split, and copying through both regions must return the second
  // ramp whole.
  EXPECT_EQ(RingBuffer::GetReadRegions(rb.ring(), 2000, &p1, &s1, &p2, &s2), 2000);
  EXPECT_EQ(s1, 1096);
  EXPECT_EQ(s2, 904);
  std::vector<int16_t> out(2000);
  ASSERT_EQ(rb.Read(out.data(), 2000), 2000);
  EXPECT_EQ(out, second);
}

TEST(RingBufferedTest, RegionsWithoutWrapLeaveSecondEmpty) {
  RingBuffered rb(16);
  void *p1, *p2;
  int s1, s2;
  // A request above the free count is cut to it (16 in an empty ring). Without a wrap the second
  // region is null and empty. A negative request yields 0.
  EXPECT_EQ(RingBuffer::GetWriteRegions(rb.ring(), 100, &p1, &s1, &p2, &s2), 16);
  EXPECT_EQ(s1, 16);
  EXPECT_EQ(p2, nullptr);
  EXPECT_EQ(s2, 0);
  EXPECT_EQ(RingBuffer::GetWriteRegions(rb.ring(), -5, &p1, &s1, &p2, &s2), 0);
}

TEST(RingBufferedTest, ShortReadLeavesRestOfDestinationUntouched) {
  RingBuffered rb(4096);
  auto in = Ramp(40, 1);
  ASSERT_EQ(rb.Write(in.data(), 40), 40);
  // The -7 fill exposes any write past the 40 samples that were available.
  std::vector<int16_t> out(100, -7);
  EXPECT_EQ(rb.Read(out.data(), 100), 40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], in[i]);
  for (int i = 40; i < 100; ++i) EXPECT_EQ(out[i], -7) << i;
}

TEST(RingBufferedTest, FlushAndDrainEmptyTheRing) {
  RingBuffered rb(64);
  auto in = Ramp(50);
  rb.Write(in.data(), 50);
  RingBuffer::Flush(rb.ring());
  EXPECT_EQ(rb.ReadAvailable(), 0);
  rb.Write(in.data(), 50);
  int16_t x;
  rb.Read(&x, 1);
  // Drain reports what it discarded: 50 written minus the 1 read is 49. Afterwards the ring is
  // fully writable again.
  EXPECT_EQ(rb.Drain(), 49);
  EXPECT_EQ(rb.ReadAvailable(), 0);
  EXPECT_EQ(rb.WriteAvailable(), 64);
}

// One producer and one consumer on their own threads push a counting sequence
// through a small ring in uneven chunks, so that both indices wrap many times
// around the storage and around twice the count. Every sample must arrive
// once and in order.
TEST(RingBufferedTest, TwoThreadStressKeepsOrderAcrossWraps) {
#ifdef __SANITIZE_THREAD__
  // Under ThreadSanitizer every access is checked: a twentieth of the
  // samples (still about 400 wraps) keeps the run under a minute.
  constexpr int64_t kTotal = 400'000;
#else
  constexpr int64_t kTotal = 8'000'000;
#endif
  // 1000 rounds up to 1024, so millions of samples wrap the storage thousands of times.
  RingBuffered rb(1000);  // capacity 1024
  std::atomic<bool> failed{false};
  int64_t received = 0;

  std::thread producer([&] {
    int16_t chunk[333];
    int64_t next = 0;
    int size = 1;
    while (next < kTotal) {
      // Sizes run 2, 3, …, 331, then 1 again. None of them divides the ring evenly, so chunk edges
      // keep landing at new positions.
      size = size % 331 + 1;
      const int want = static_cast<int>(std::min<int64_t>(size, kTotal - next));
      // The count is taken modulo 32768 so that every value fits a non-negative int16.
      for (int i = 0; i < want; ++i) chunk[i] = static_cast<int16_t>((next + i) & 0x7fff);
      int done = 0;
      // A full or nearly full ring takes part of a chunk or none of it, so the producer retries
      // the rest and yields to let the consumer drain.
      while (done < want) {
        done += rb.Write(chunk + done, want - done);
        if (done < want) std::this_thread::yield();
      }
      next += want;
    }
  });
  std::thread consumer([&] {
    int16_t chunk[512];
    int size = 7;
    while (received < kTotal) {
      // Starting from 7, read sizes run 92, then keep changing unevenly, and always stay within 1
      // to 509, inside the 512-sample chunk.
      size = (size * 13) % 509 + 1;
      const int n = rb.Read(chunk, size);
      for (int i = 0; i < n; ++i) {
        // received is a plain integer because only the consumer writes it, and the main thread
        // reads it only after join.
        if (chunk[i] != static_cast<int16_t>((received + i) & 0x7fff)) failed = true;
      }
      received += n;
      if (n == 0) std::this_thread::yield();
    }
  });
  producer.join();
  consumer.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(rb.ReadAvailable(), 0);
}

}  // namespace
}  // namespace quvo::audio
