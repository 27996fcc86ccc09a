#pragma once
// Records takes of the local input: the capture thread pushes blocks into a
// ring, the "File Output writer thread" drains it into take_<n>.pcm in the
// music folder, and when the take stops it writes the rest, closes the file
// and converts it to take_<n>.opus.
//
// Threads: Push runs on the capture thread and only touches the ring and the
// atomic state and count. StopRecording waits (without a lock) for a Push
// already storing a block, so that block ends the take that it belongs to.
// StartRecording, StopRecording, DeleteTake and
// GetFilePathForId run on control threads; the take map is guarded by
// takesLock_. Chunk writes, closing and conversion run on the writer thread,
// which alone touches the raw stream; the conversion target is called there.
// The writer thread polls the ring every 10 ms while recording, so the
// capture thread never posts (a post locks and allocates).
#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio_engine/mixer_node.h"
#include "audio_engine/ring_buffered.h"
#include "kit/message.h"
#include "kit/thread.h"

namespace quvo::mixer {

// Four characters as one 32-bit value.
constexpr uint32_t FourCc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// Receives the outcome of a take's conversion, on the writer thread.
class TakeConversionTarget {
 public:
  virtual void OnRecordedFileConverted(const std::string& opusPath, int takeId) = 0;
  // The take could not be written completely or not be encoded; no file of
  // it is left.
  virtual void OnRecordedFileFailed(int takeId) = 0;
  // A write of the take that is being recorded failed (a full disk): told
  // once, at once; the take fails when it is stopped.
  virtual void OnRecordedFileWriteFailed(int takeId) { (void)takeId; }

 protected:
  ~TakeConversionTarget() = default;
};

class FileOutput : public MixerOutput, public talk_base::MessageHandler {
 public:
  // Four-character states, each the characters as one 32-bit value.
  static constexpr uint32_t kIdle = FourCc("idle");
  static constexpr uint32_t kRecording = FourCc("reco");
  static constexpr uint32_t kStopped = FourCc("stop");
  static constexpr uint32_t kConverting = FourCc("conv");
  static constexpr uint32_t kUnusable = FourCc("unin");
  // Writer-thread messages.
  static constexpr uint32_t kWriteChunk = FourCc("writ");
  static constexpr uint32_t kStopConvert = FourCc("strc");
  static constexpr uint32_t kStopNoConvert = FourCc("stre");
  static constexpr uint32_t kPoll = FourCc("poll");

  static constexpr int kChunkSamples = 19200;

  // Whether name is a file name the recorder writes in the music folder:
  // "take_", a decimal number, then ".pcm" or ".opus" (in any letter case,
  // as a case-blind file system would take it). Nothing else may write
  // such a file there.
  static bool IsTakeFileName(const std::string& name);

  explicit FileOutput(TakeConversionTarget* target);
  ~FileOutput() override;

  // Capture thread.
  void Push(const int16_t* samples, int frames) override;

  virtual bool StartRecording();
  virtual bool StopRecording(bool convert);
  virtual bool IsRecording() const;
  virtual bool DeleteTake(int takeId);
  virtual bool GetFilePathForId(int takeId, std::string* path);
  virtual int GetCurrentTakeId() const { return takeNumber_.load(); }

  // Any thread: a conversion running or about to run stops before its next
  // frame and the take fails (the owner is going; nothing waits for it).
  void CancelConversion() { cancelConversion_.store(true); }

  uint32_t state() const { return state_.load(); }
  // Samples written to the current raw file (writer thread's count).
  int64_t SamplesWritten() const { return samplesWritten_.load(); }
  // Samples a full ring dropped during the current take.
  int64_t SamplesDropped() const { return samplesDropped_.load(); }
  std::string RawPath() const;

  void OnMessage(talk_base::Message* msg) override;

 protected:
  virtual bool CreateTake();
  // Capture thread: stores a block that Push admitted to the take; returns
  // the samples stored (fewer when the ring is full).
  virtual int StoreBlock(const int16_t* samples, int count);
  virtual void WriteChunk();
  virtual void Convert();
  virtual void FlushAndClose();

 private:
  void SchedulePoll(int delayMs);
  void FinishTake(bool convert);
  void FailTake(int takeId, const std::string& why);

  audio::RingBuffered ring_;
  TakeConversionTarget* target_;
  std::unique_ptr<talk_base::Thread> writer_;
  bool writerStarted_ = false;
  std::atomic<uint32_t> state_{kIdle};
  std::ofstream raw_;  // writer thread (opened by CreateTake before recording starts)
  mutable std::mutex pathsLock_;
  std::string rawPath_;
  std::string opusPath_;
  std::unique_ptr<int16_t[]> chunk_;
  std::map<int, std::string> takes_;  // guarded by pathsLock_
  std::atomic<int> takeNumber_{0};
  std::atomic<int64_t> samplesWritten_{0};
  std::atomic<int64_t> samplesDropped_{0};
  std::atomic<bool> writeFailed_{false};
  std::atomic<bool> pollScheduled_{false};
  std::atomic<bool> cancelConversion_{false};
  std::atomic<uint32_t> pendingStop_{0};
  std::atomic<int> pushesInside_{0};  // Push calls past the first state check
};

}  // namespace quvo::mixer
