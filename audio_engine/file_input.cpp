#include "audio_engine/file_input.h"

#include <opus/opusfile.h>

#include <cstring>

#include "common/logging.h"
#include "common/message_codes.h"
#include "platform/descriptors.h"

namespace quvo::mixer {

namespace {

constexpr uint32_t kTick = 2;
constexpr int kTickMs = 5;

// File inputs of this process whose reader runs. Each holds its reader's
// wake-up descriptor, and opens its file again whenever it plays: all of
// them play at once.
std::atomic<long> g_readers{0};

}  // namespace

FileInput::FileInput(std::string path)
    : ring_(23040), path_(std::move(path)), readBuffer_(std::make_unique<int16_t[]>(kBufferedSamples)) {}

FileInput::~FileInput() {
  if (reader_) {
    reader_->Stop();
    reader_.reset();
    g_readers.fetch_sub(1);
  }
  playing_ = false;
  CloseFile();
}

void FileInput::CloseFile() {
  std::lock_guard<std::mutex> lock(inputLock_);
  if (file_) op_free(file_);
  file_ = nullptr;
  tried_ = false;
}

int FileInput::ProcessBlock(int16_t* out, int frames) {
  if (frames <= 0) return 0;
  const int n = frames * 2;
  if (drainRequested_.load(std::memory_order_acquire)) {
    ring_.Drain();
    drainRequested_.store(false, std::memory_order_release);
  }
  if (!playing_.load(std::memory_order_relaxed)) {
    std::memset(out, 0, n * sizeof(int16_t));
    level().ComputeLevel(out, frames, 2);
    return 0;
  }
  // endOfFile_ is published after the last samples were written: load it
  // before looking at what is buffered.
  const bool decodedToEnd = endOfFile_.load(std::memory_order_acquire);
  int got = 0;
  if (ring_.ReadAvailable() >= n) {
    got = ring_.Read(out, n);
  } else if (decodedToEnd) {
    // The tail of the file: play what is left, then silence.
    got = ring_.Read(out, n);
    std::memset(out + got, 0, (n - got) * sizeof(int16_t));
  } else {
    std::memset(out, 0, n * sizeof(int16_t));
  }
  level().ComputeLevel(out, frames, 2);
  return got / 2;
}

void FileInput::Play() {
  playing_ = true;
  ended_ = false;
  if (reader_) ScheduleTick(0);
}

void FileInput::Stop() { StopIfPlaying(); }

bool FileInput::StopIfPlaying() {
  if (!playing_.exchange(false)) return false;
  std::lock_guard<std::mutex> lock(inputLock_);
  if (file_) op_free(file_);
  file_ = nullptr;
  tried_ = false;
  endOfFile_ = false;
  drainRequested_.store(true, std::memory_order_release);
  return true;
}

bool FileInput::StartReader() {
  if (!reader_) {
    // A new reader takes two descriptors (its wake-up, its file), and every
    // other reader one more for its file when all play: the reserve must be
    // left after that, or the next thread, agent or file anywhere in the
    // program meets the limit (a new thread's wake-up ends the process).
    const long free = platform::FreeDescriptors();
    const long needed = g_readers.load() + 2;
    if (free != -1 && free - needed < platform::kSpareDescriptors) {
      logging::Log(logging::Error,
                   "FileInput::StartReader() - Only " + std::to_string(free) +
                       " file descriptors are free and the inputs already read need " + std::to_string(needed) +
                       " of them: the file '" + path_ + "' is not read",
                   FILLOG);
      return false;
    }
    reader_ = std::make_unique<talk_base::Thread>();
    reader_->SetName("OpusFileReader");
    if (!reader_->Start()) {
      logging::Log(logging::Error, "FileInput::StartReader() - Unable to start the reader thread", FILLOG);
      reader_.reset();
      return false;
    }
    g_readers.fetch_add(1);
  }
  reader_->Send(this, kRefill);
  return open_.load();
}

void FileInput::ScheduleTick(int delayMs) {
  if (tickScheduled_.exchange(true)) return;
  if (delayMs == 0) {
    reader_->Post(this, kTick);
  } else {
    reader_->PostDelayed(delayMs, this, kTick);
  }
}

bool FileInput::Listen() {
  if (tried_) return false;
  tried_ = true;
  int error = 0;
  file_ = op_open_file(path_.c_str(), &error);
  if (file_ == nullptr) {
    logging::Log(logging::Warning,
                 "FileInput::Listen() - File with path '" + path_ + "' could not be opened, error: " +
                     std::to_string(error),
                 FILLOG);
    return false;
  }
  const ogg_int64_t total = op_pcm_total(file_, -1);
  lengthSeconds_ = total > 0 ? static_cast<int>(total / 48000) : 0;
  logging::Log(logging::Info, "FileInput::Listen() - File with path '" + path_ + "' was successfully opened.",
               FILLOG);
  return true;
}

bool FileInput::Refill() {
  std::lock_guard<std::mutex> lock(inputLock_);
  if (file_ == nullptr) {
    if (!Listen()) {
      open_ = false;
      return true;
    }
    open_ = true;
    endOfFile_ = false;
  }
  // The consumer has not yet emptied the ring after a stop; what is in it is
  // stale, so wait.
  if (drainRequested_.load(std::memory_order_acquire)) return true;
  if (endOfFile_.load()) {
    // Report the end only once the consumer played the last samples.
    if (ring_.ReadAvailable() > 0) return true;
    return !(observer_.load() != nullptr && !ended_.load());
  }
  int budget = kBufferedSamples - ring_.ReadAvailable();
  while (budget > 0) {
    const int frames = op_read_stereo(file_, readBuffer_.get(), kBufferedSamples);
    if (frames > 0) {
      ring_.Write(readBuffer_.get(), frames * channels_);
      budget -= frames * channels_;
    } else if (frames == 0) {
      endOfFile_.store(true, std::memory_order_release);
      return true;
    } else {
      logging::Log(logging::Warning,
                   "FileInput::Refill() - Decoding error " + std::to_string(frames) + " in '" + path_ + "'",
                   FILLOG);
      return true;
    }
  }
  return true;
}

void FileInput::OnMessage(talk_base::Message* msg) {
  if (msg->message_id == kTick) tickScheduled_ = false;
  if (msg->message_id != kRefill && msg->message_id != kTick) return;
  if (msg->message_id == kTick && !playing_.load()) return;
  if (!Refill()) {
    // Stopped meanwhile by someone else (a stop of all inputs): that is no
    // end of the file to report.
    if (!StopIfPlaying()) return;
    ended_ = true;
    if (FileInputObserver* observer = observer_.load()) observer->OnFileInputEnded(GetId());
    return;
  }
  if (playing_.load()) ScheduleTick(kTickMs);
}

}  // namespace quvo::mixer
