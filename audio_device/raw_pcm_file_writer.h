#pragma once
// Writes raw 16-bit PCM to a file off the audio path: the callback thread
// pushes samples into a lock-free single-producer, single-consumer ring and
// a writer thread of the object's own drains it to the file.
//
// Threads: Start and Stop on the controlling thread (never concurrently);
// Push on the one audio callback thread, only between Start and Stop (the
// caller guarantees that, e.g. under the lock it holds around Push). Push
// never blocks, allocates or does I/O; samples that do not fit are dropped
// and counted.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webrtc {

class RawPcmFileWriter {
 public:
  // capacitySamples is rounded up to a power of two.
  explicit RawPcmFileWriter(size_t capacitySamples = 1 << 18);
  ~RawPcmFileWriter();
  RawPcmFileWriter(const RawPcmFileWriter&) = delete;
  RawPcmFileWriter& operator=(const RawPcmFileWriter&) = delete;

  // Opens (truncates) the file and starts the writer; false when the file
  // cannot be opened. A running recording is stopped first.
  bool Start(const std::string& path);
  // Writes what is still queued, ends the writer and closes the file.
  void Stop();
  bool active() const { return file_ != nullptr; }

  void Push(const int16_t* samples, size_t count);
  uint64_t dropped() const { return dropped_.load(); }

 private:
  void WriterLoop();
  size_t Drain();

  std::vector<int16_t> ring_;
  size_t mask_;
  std::atomic<size_t> head_{0};  // written by Push
  std::atomic<size_t> tail_{0};  // written by the writer
  std::atomic<uint64_t> dropped_{0};
  std::FILE* file_ = nullptr;
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // under mutex_
};

}  // namespace webrtc
