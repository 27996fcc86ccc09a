/*
 * Moves 16-bit samples from Push to the file through a power-of-two ring. Push advances head_ and
 * the writer thread's Drain advances tail_; both only grow, and their difference is the number of
 * queued samples. WriterLoop drains about every 20 ms until Stop sets stop_ under the mutex, and
 * Stop then joins the thread and drains once more before closing.
 */
#include "audio_device/raw_pcm_file_writer.h"

#include <algorithm>
#include <chrono>

namespace webrtc {

namespace {
// Smallest power of two not below n, so that indexes can be masked with mask_; 1000 gives 1024.
size_t RoundUpPowerOfTwo(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}
}  // namespace

RawPcmFileWriter::RawPcmFileWriter(size_t capacitySamples)
    : ring_(RoundUpPowerOfTwo(std::max<size_t>(capacitySamples, 2))), mask_(ring_.size() - 1) {}

RawPcmFileWriter::~RawPcmFileWriter() { Stop(); }

bool RawPcmFileWriter::Start(const std::string& path) {
  Stop();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  // The counters are reset only after Stop has ended any earlier writer, so no thread is reading
  // them.
  head_.store(0);
  tail_.store(0);
  dropped_.store(0);
  stop_ = false;
  file_ = file;
  writer_ = std::thread([this] { WriterLoop(); });
  return true;
}

void RawPcmFileWriter::Stop() {
  if (!file_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
  // The writer has ended, so this last Drain is the only consumer and writes whatever arrived
  // after the writer's final pass.
  Drain();
  std::fclose(file_);
  file_ = nullptr;
}

void RawPcmFileWriter::Push(const int16_t* samples, size_t count) {
  size_t head = head_.load(std::memory_order_relaxed);
  size_t tail = tail_.load(std::memory_order_acquire);
  // head - tail counts queued samples even after the counters wrap, because unsigned subtraction
  // is modular; with 1024 slots, head 1030 and tail 10 leave 4 free.
  size_t space = ring_.size() - (head - tail);
  if (count > space) {
    dropped_.fetch_add(count - space, std::memory_order_relaxed);
    count = space;
  }
  for (size_t i = 0; i < count; ++i) ring_[(head + i) & mask_] = samples[i];
  head_.store(head + count, std::memory_order_release);
}

size_t RawPcmFileWriter::Drain() {
  size_t tail = tail_.load(std::memory_order_relaxed);
  size_t head = head_.load(std::memory_order_acquire);
  size_t total = head - tail;
  while (tail != head) {
    size_t start = tail & mask_;
    size_t n = std::min(head - tail, ring_.size() - start);
    std::fwrite(ring_.data() + start, sizeof(int16_t), n, file_);
    tail += n;
  }
  tail_.store(tail, std::memory_order_release);
  return total;
}

void RawPcmFileWriter::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    lock.unlock();
    Drain();
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop_; });
  }
}

}  // namespace webrtc
