/*
 * Implements the single-producer, single-consumer ring over caller-provided storage, and the
 * RingBuffered wrapper that owns its 16-bit sample storage. Initialize derives two masks from a
 * power-of-two element count. Read and Write ask Regions for at most two spans, split where the
 * request runs past the end of the storage, copy through them with memcpy, and only then publish
 * the advanced index with a release store. Drain drops data by moving the read index alone,
 * without copying.
 */
#include "audio_engine/ring_buffered.h"

#include <algorithm>
#include <cstring>

#include "common/logging.h"
#include "common/message_codes.h"

namespace quvo::audio {

namespace {

// n & (n - 1) clears the lowest set bit, so the result is zero only when exactly one bit is set:
// 16 & 15 = 0 passes, 12 & 11 = 8 fails.
bool IsPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

int RingBuffer::Initialize(RingBuffer* ring, int elementSize, int elementCount, void* storage) {
  if (!IsPowerOfTwo(elementCount) || elementSize <= 0) return -1;
  ring->elementCount = elementCount;
  ring->writeIndex.store(0, std::memory_order_relaxed);
  ring->readIndex.store(0, std::memory_order_relaxed);
  // For a count of 16, indices run over 0..31 (bigMask 31) and storage positions over 0..15
  // (smallMask 15).
  ring->bigMask = elementCount * 2 - 1;
  ring->smallMask = elementCount - 1;
  ring->elementSizeBytes = elementSize;
  ring->buffer = static_cast<char*>(storage);
  // Orders the plain field stores before any later store that hands the ring to another thread.
  std::atomic_thread_fence(std::memory_order_release);
  return 0;
}

void RingBuffer::Flush(RingBuffer* ring) {
  ring->writeIndex.store(0, std::memory_order_release);
  ring->readIndex.store(0, std::memory_order_release);
}

int RingBuffer::GetReadAvailable(const RingBuffer* ring) {
  const int write = ring->writeIndex.load(std::memory_order_acquire);
  const int read = ring->readIndex.load(std::memory_order_acquire);
  // The masked difference stays correct across the index wrap: with count 16, write 3 and read 29,
  // (3 - 29) & 31 = 6, which covers indices 29, 30, 31, 0, 1 and 2.
  return (write - read) & ring->bigMask;
}

int RingBuffer::GetWriteAvailable(const RingBuffer* ring) {
  return ring->elementCount - GetReadAvailable(ring);
}

namespace {

int Regions(RingBuffer* ring, int index, int n, void** ptr1, int* size1, void** ptr2, int* size2) {
  const int position = index & ring->smallMask;
  char* at = ring->buffer + static_cast<size_t>(position) * ring->elementSizeBytes;
  // The request is split where it passes the storage end: count 16, position 14 and n 5 give 2
  // elements at the end and 3 at the start.
  if (position + n > ring->elementCount) {
    const int first = ring->elementCount - position;
    *ptr1 = at;
    *size1 = first;
    *ptr2 = ring->buffer;
    *size2 = n - first;
  } else {
    *ptr1 = at;
    *size1 = n;
    *ptr2 = nullptr;
    *size2 = 0;
  }
  return n;
}

}  // namespace

int RingBuffer::GetWriteRegions(RingBuffer* ring, int wanted, void** ptr1, int* size1, void** ptr2,
                                int* size2) {
  // Clamping turns a negative request into 0 and never hands out more than is free. The index is
  // loaded relaxed because only this producer writes it.
  const int n = std::clamp(wanted, 0, GetWriteAvailable(ring));
  return Regions(ring, ring->writeIndex.load(std::memory_order_relaxed), n, ptr1, size1, ptr2, size2);
}

int RingBuffer::GetReadRegions(RingBuffer* ring, int wanted, void** ptr1, int* size1, void** ptr2,
                               int* size2) {
  const int n = std::clamp(wanted, 0, GetReadAvailable(ring));
  return Regions(ring, ring->readIndex.load(std::memory_order_relaxed), n, ptr1, size1, ptr2, size2);
}

int RingBuffer::Write(RingBuffer* ring, const void* src, int count) {
  void *p1, *p2;
  int s1, s2;
  const int n = GetWriteRegions(ring, count, &p1, &s1, &p2, &s2);
  if (n == 0) return 0;
  const size_t size = ring->elementSizeBytes;
  const char* from = static_cast<const char*>(src);
  std::memcpy(p1, from, s1 * size);
  if (s2 > 0) std::memcpy(p2, from + s1 * size, s2 * size);
  // The index is published only after both copies, so a consumer whose acquire load sees it also
  // sees the samples.
  const int write = ring->writeIndex.load(std::memory_order_relaxed);
  ring->writeIndex.store((write + n) & ring->bigMask, std::memory_order_release);
  return n;
}

int RingBuffer::Read(RingBuffer* ring, void* dest, int count) {
  void *p1, *p2;
  int s1, s2;
  const int n = GetReadRegions(ring, count, &p1, &s1, &p2, &s2);
  if (n == 0) return 0;
  const size_t size = ring->elementSizeBytes;
  char* to = static_cast<char*>(dest);
  std::memcpy(to, p1, s1 * size);
  if (s2 > 0) std::memcpy(to + s1 * size, p2, s2 * size);
  const int read = ring->readIndex.load(std::memory_order_relaxed);
  ring->readIndex.store((read + n) & ring->bigMask, std::memory_order_release);
  return n;
}

int RingBuffered::CapacityFor(int sizeInSamples) {
  int capacity = 1;
  while (capacity < sizeInSamples && capacity < (1 << 29)) capacity <<= 1;
  return capacity;
}

RingBuffered::RingBuffered(int sizeInSamples) {
  const int capacity = CapacityFor(sizeInSamples);
  samples_ = std::make_unique<int16_t[]>(capacity);
  ring_ = std::make_unique<RingBuffer>();
  if (RingBuffer::Initialize(ring_.get(), sizeof(int16_t), capacity, samples_.get()) != 0) {
    logging::Log(logging::Error,
                 "RingBuffered::RingBuffered() - Could not initialize ring buffer with size " +
                     std::to_string(capacity) + ".",
                 FILLOG);
  }
  // Construction is the one time Flush is allowed here, because no producer or consumer can be
  // using the ring yet.
  RingBuffer::Flush(ring_.get());
}

RingBuffered::~RingBuffered() = default;

int RingBuffered::Drain() {
  RingBuffer* ring = ring_.get();
  // Only what is readable at this load is dropped. Samples the producer publishes afterwards stay
  // readable.
  const int n = RingBuffer::GetReadAvailable(ring);
  const int read = ring->readIndex.load(std::memory_order_relaxed);
  ring->readIndex.store((read + n) & ring->bigMask, std::memory_order_release);
  return n;
}

}  // namespace quvo::audio
