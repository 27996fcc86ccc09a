#include "audio_engine/file_output.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "audio_engine/take_converter.h"
#include "common/logging.h"
#include "common/message_codes.h"
#include "common/utilities.h"
#include "platform/descriptors.h"

namespace quvo::mixer {

namespace {

void Log(logging::severity level, const std::string& message) { logging::Log(level, message, FILLOG); }

std::string TakePath(int takeId, const char* extension) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%s%s_%d.%s", (utilities::MusicFolder() + "/").c_str(), "take", takeId,
                extension);
  return buffer;
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
}

}  // namespace

bool FileOutput::IsTakeFileName(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string prefix = "take_";
  if (lower.compare(0, prefix.size(), prefix) != 0) return false;
  size_t at = prefix.size();
  const size_t digits = at;
  while (at < lower.size() && std::isdigit(static_cast<unsigned char>(lower[at]))) ++at;
  if (at == digits) return false;
  const std::string extension = lower.substr(at);
  return extension == ".pcm" || extension == ".opus";
}

FileOutput::FileOutput(TakeConversionTarget* target)
    : ring_(38400), target_(target), chunk_(std::make_unique<int16_t[]>(kChunkSamples)) {
  // A kit thread's wake-up descriptor that cannot be had ends the process;
  // without a writer the recorder refuses every take instead.
  if (!platform::DescriptorsFree(platform::kHelperDescriptors)) {
    Log(logging::Error, "FileOutput::FileOutput() - Too few file descriptors are free: no writer thread is made");
    return;
  }
  writer_ = std::make_unique<talk_base::Thread>();
  writer_->SetName("File Output writer thread");
}

FileOutput::~FileOutput() {
  if (IsRecording()) StopRecording(true);
  if (writerStarted_) {
    // Finish a stop that is still queued before the thread goes: the stop
    // handlers do nothing once the raw file is closed.
    const uint32_t pending = pendingStop_.load();
    if (pending != 0) writer_->Send(this, pending);
    writer_->Stop();
  }
  writer_.reset();
  if (raw_.is_open()) raw_.close();
}

void FileOutput::Push(const int16_t* samples, int frames) {
  if (state_.load(std::memory_order_acquire) != kRecording || frames <= 0) return;
  // Counted in before the state is looked at again: StopRecording waits for
  // the blocks it finds counted in, so a block that saw the take recording is
  // in the ring before the stop asks the writer to flush it.
  pushesInside_.fetch_add(1, std::memory_order_seq_cst);
  if (state_.load(std::memory_order_seq_cst) == kRecording) {
    const int wanted = frames * 2;
    const int written = StoreBlock(samples, wanted);
    if (written < wanted) samplesDropped_.fetch_add(wanted - written, std::memory_order_relaxed);
  }
  pushesInside_.fetch_sub(1, std::memory_order_release);
}

int FileOutput::StoreBlock(const int16_t* samples, int count) { return ring_.Write(samples, count); }

bool FileOutput::StartRecording() {
  if (state_.load() != kIdle) {
    Log(logging::Error, "FileOutput::StartRecording() - Recording state not IDLE");
    return false;
  }
  if (!CreateTake()) {
    // No file was opened (a full disk, say): this start fails, the next one
    // may succeed.
    Log(logging::Error, "FileOutput::StartRecording() - Take not correctly created");
    return false;
  }
  if (!writer_) {
    Log(logging::Error, "FileOutput::StartRecording() - Thead was not initialized");
    state_ = kUnusable;
    return false;
  }
  if (!writerStarted_) {
    if (!writer_->Start()) {
      state_ = kUnusable;
      Log(logging::Error, "FileOutput::StartRecording() - Unable to start thread");
      return false;
    }
    writerStarted_ = true;
  }
  samplesWritten_ = 0;
  samplesDropped_ = 0;
  writeFailed_ = false;
  pendingStop_ = 0;
  state_.store(kRecording, std::memory_order_release);
  SchedulePoll(0);
  Log(logging::Info, "FileOutput::StartRecording() - Take correctly created, thread started");
  return true;
}

bool FileOutput::CreateTake() {
  const int take = ++takeNumber_;
  std::string previousRaw;
  {
    std::lock_guard<std::mutex> lock(pathsLock_);
    previousRaw = rawPath_;
  }
  if (previousRaw.empty() || !std::filesystem::exists(previousRaw)) {
    Log(logging::Warning, "FileOutput::CreateTake() - No raw file to be opened");
  } else {
    std::error_code ec;
    if (!std::filesystem::remove(previousRaw, ec)) {
      Log(logging::Warning, "FileOutput::CreateTake() - No raw file to be removed");
    }
  }
  const std::string raw = TakePath(take, "pcm");
  // The writer thread is idle between takes (state idle), so the stream may
  // be opened here.
  if (raw_.is_open()) raw_.close();
  raw_.clear();
  raw_.open(raw, std::ios::binary | std::ios::out | std::ios::trunc);
  std::lock_guard<std::mutex> lock(pathsLock_);
  rawPath_ = raw;
  if (!raw_.is_open()) return false;
  opusPath_ = TakePath(take, "opus");
  takes_[take] = opusPath_;
  return true;
}

bool FileOutput::StopRecording(bool convert) {
  uint32_t expected = kRecording;
  if (!state_.compare_exchange_strong(expected, kStopped)) return false;
  // A capture block already past the state check belongs to this take; the
  // next take must not find it in the ring.
  while (pushesInside_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  const uint32_t message = convert ? kStopConvert : kStopNoConvert;
  pendingStop_ = message;
  writer_->Post(this, message);
  return true;
}

bool FileOutput::IsRecording() const { return state_.load() == kRecording; }

bool FileOutput::DeleteTake(int takeId) {
  uint32_t expected = kIdle;
  if (!state_.compare_exchange_strong(expected, kUnusable)) {
    Log(logging::Error, "FileOutput::DeleteTake() - The recorder was not in IDLE state");
    return false;
  }
  std::string path;
  if (!GetFilePathForId(takeId, &path)) {
    Log(logging::Error, "FileOutput::DeleteTake() - TakeId not found");
  } else {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
      Log(logging::Error, "FileOutput::DeleteTake() - Error removing opus file");
      // The take stays known and the recorder usable: a failed removal is no
      // reason to refuse every later recording.
      state_ = kIdle;
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(pathsLock_);
    takes_.erase(takeId);
  }
  state_ = kIdle;
  return true;
}

bool FileOutput::GetFilePathForId(int takeId, std::string* path) {
  std::lock_guard<std::mutex> lock(pathsLock_);
  auto it = takes_.find(takeId);
  if (it == takes_.end()) {
    Log(logging::Error, "FileOutput::GetFilePathForId(int takeId) - takeId not found!");
    return false;
  }
  if (path) *path = it->second;
  return true;
}

std::string FileOutput::RawPath() const {
  std::lock_guard<std::mutex> lock(pathsLock_);
  return rawPath_;
}

void FileOutput::SchedulePoll(int delayMs) {
  if (pollScheduled_.exchange(true)) return;
  if (delayMs == 0) {
    writer_->Post(this, kPoll);
  } else {
    writer_->PostDelayed(delayMs, this, kPoll);
  }
}

void FileOutput::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case kPoll:
      pollScheduled_ = false;
      if (state_.load() != kRecording) return;
      while (ring_.ReadAvailable() >= kChunkSamples) WriteChunk();
      SchedulePoll(10);
      return;
    case kWriteChunk:
      WriteChunk();
      return;
    case kStopConvert:
    case kStopNoConvert:
      FinishTake(msg->message_id == kStopConvert);
      return;
    default:
      return;
  }
}

void FileOutput::WriteChunk() {
  const int n = ring_.Read(chunk_.get(), kChunkSamples);
  if (n <= 0) return;
  samplesWritten_ += n;
  // Host order is little-endian on every platform we build for; the raw
  // format is little-endian.
  raw_.write(reinterpret_cast<const char*>(chunk_.get()), static_cast<std::streamsize>(n) * 2);
  raw_.flush();
  if (!raw_ && !writeFailed_.exchange(true) && state_.load() == kRecording) {
    // Heard while the take goes on, not only when it is stopped.
    Log(logging::Error, "FileOutput::WriteChunk() - Take " + std::to_string(takeNumber_.load()) +
                            " could not be written to its raw file");
    if (target_) target_->OnRecordedFileWriteFailed(takeNumber_.load());
  }
}

void FileOutput::FlushAndClose() {
  while (ring_.ReadAvailable() > 0) WriteChunk();
  raw_.close();
  if (raw_.fail()) writeFailed_ = true;
}

void FileOutput::FinishTake(bool convert) {
  // The take's polls end with it: once the take is idle, nothing for this
  // recorder is left queued on the writer thread.
  writer_->Clear(this, kPoll);
  pollScheduled_ = false;
  if (!raw_.is_open()) return;  // already finished
  pendingStop_ = 0;
  FlushAndClose();
  if (samplesDropped_.load() > 0) {
    Log(logging::Warning, "FileOutput::FlushAndClose() - " + std::to_string(samplesDropped_.load()) +
                              " samples were dropped: the writer thread did not keep up");
  }
  if (!convert) return;
  Convert();
}

void FileOutput::FailTake(int takeId, const std::string& why) {
  Log(logging::Error, "FileOutput::Convert() - " + why);
  std::string raw, opus;
  {
    std::lock_guard<std::mutex> lock(pathsLock_);
    raw = rawPath_;
    opus = opusPath_;
    takes_.erase(takeId);
  }
  // Neither file of a failed take is of use; on a full disk their space is
  // what the next take needs.
  RemoveQuietly(raw);
  RemoveQuietly(opus);
  // The take failed, not the recorder: the next take may be recorded and
  // earlier ones deleted.
  state_ = kIdle;
  if (target_) target_->OnRecordedFileFailed(takeId);
}

void FileOutput::Convert() {
  state_ = kConverting;
  const int take = takeNumber_.load();
  std::string raw, opus;
  {
    std::lock_guard<std::mutex> lock(pathsLock_);
    raw = rawPath_;
    opus = opusPath_;
  }
  if (writeFailed_.load()) {
    // A raw file with a gap or a cut end is no take: neither file is kept.
    FailTake(take, "The raw take could not be written completely");
    return;
  }
  if (!ConvertTakeToOpus(raw.c_str(), opus.c_str(), 16, 48000, 0, &cancelConversion_)) {
    FailTake(take, cancelConversion_.load() ? "Conversion of the take was cancelled: the recorder is going"
                                            : "Conversion of the take failed");
    return;
  }
  // Idle before the report: whoever hears of the take may start the next
  // one at once.
  state_ = kIdle;
  if (target_) target_->OnRecordedFileConverted(opus, take);
}

}  // namespace quvo::mixer
