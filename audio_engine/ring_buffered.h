#pragma once
// Lock-free single-producer, single-consumer rings of fixed-size elements.
//
// Threads: exactly one producer thread calls Write / GetWriteRegions /
// GetWriteAvailable and exactly one consumer thread calls Read /
// GetReadRegions / GetReadAvailable on a given ring; neither side locks.
// Flush moves both indices and may only be called while neither side is
// running on the ring (construction, or a stop that has already fenced off the
// producer and the consumer). A consumer that wants to drop what is buffered
// while the producer runs reads it away instead (RingBuffered::Drain).
//
// The element count is a power of two. The indices run from 0 to
// 2 x count - 1, so a full ring (count readable) and an empty one (0) are told
// apart without a spare element; the position in the storage is
// index & smallMask. The producer copies before it publishes the new write
// index (release); the consumer loads the write index (acquire) before it
// copies and publishes its new read index (release) after.
#include <atomic>
#include <cstdint>
#include <memory>

namespace quvo::audio {

struct RingBuffer {
  int elementCount = 0;
  std::atomic<int> writeIndex{0};
  std::atomic<int> readIndex{0};
  int bigMask = 0;
  int smallMask = 0;
  int elementSizeBytes = 0;
  char* buffer = nullptr;  // not owned; elementCount x elementSizeBytes bytes

  // -1 when elementCount is not a power of two (the ring is left untouched),
  // else 0 with both indices at 0.
  static int Initialize(RingBuffer* ring, int elementSize, int elementCount, void* storage);
  static void Flush(RingBuffer* ring);
  static int GetReadAvailable(const RingBuffer* ring);
  static int GetWriteAvailable(const RingBuffer* ring);
  // Returns n = min(wanted, available); region 2 is (nullptr, 0) unless the n
  // elements wrap past the end of the storage.
  static int GetWriteRegions(RingBuffer* ring, int wanted, void** ptr1, int* size1, void** ptr2,
                             int* size2);
  static int GetReadRegions(RingBuffer* ring, int wanted, void** ptr1, int* size1, void** ptr2,
                            int* size2);
  // Copies up to count elements in; what does not fit is dropped. Returns the
  // number written.
  static int Write(RingBuffer* ring, const void* src, int count);
  // Copies up to count elements out; dest beyond the returned count is left
  // as it was.
  static int Read(RingBuffer* ring, void* dest, int count);
};

// A ring of 16-bit samples with its own storage, capacity the smallest power
// of two not below the requested size. Counts are in samples (frames x
// channels). The thread rules of RingBuffer apply to its methods.
class RingBuffered {
 public:
  explicit RingBuffered(int sizeInSamples);
  ~RingBuffered();
  RingBuffered(const RingBuffered&) = delete;
  RingBuffered& operator=(const RingBuffered&) = delete;

  RingBuffer* ring() { return ring_.get(); }
  int channels() const { return channels_; }
  int Capacity() const { return ring_->elementCount; }

  // Producer side.
  int Write(const int16_t* samples, int count) { return RingBuffer::Write(ring_.get(), samples, count); }
  int WriteAvailable() const { return RingBuffer::GetWriteAvailable(ring_.get()); }
  // Consumer side.
  int Read(int16_t* samples, int count) { return RingBuffer::Read(ring_.get(), samples, count); }
  int ReadAvailable() const { return RingBuffer::GetReadAvailable(ring_.get()); }
  // Consumer side: drops everything readable now by advancing the read index;
  // safe while the producer runs. Returns the number of samples dropped.
  int Drain();

  static int CapacityFor(int sizeInSamples);

 private:
  std::unique_ptr<int16_t[]> samples_;
  std::unique_ptr<RingBuffer> ring_;
  const int channels_ = 2;
};

}  // namespace quvo::audio
