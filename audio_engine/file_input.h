#pragma once
// Plays one Ogg Opus file as an input of the file mixdown. An "OpusFileReader"
// thread opens and decodes the file and keeps about 120 ms buffered in a
// ring; the capture thread takes whole blocks from it.
//
// Threads: Process runs on the capture thread; it reads the ring and atomics
// only and never locks, posts or allocates. The reader thread is the only
// writer of the ring; it refills on a 5 ms tick while the input plays. Play,
// Pause, Stop, StartReader run on control threads (Stop also on the reader
// thread at the end of the file). inputLock_ guards the opusfile handle and
// the tried/open flags. The ring is emptied only by its consumer: Stop asks
// for it (drainRequested_) and the capture thread drains before it reads
// again; the reader does not refill until that happened.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio_engine/mixer_node.h"
#include "audio_engine/ring_buffered.h"
#include "kit/message.h"
#include "kit/thread.h"

struct OggOpusFile;

namespace quvo::mixer {

class FileInputObserver {
 public:
  // Reader thread, outside the input's lock.
  virtual void OnFileInputEnded(int inputId) = 0;

 protected:
  ~FileInputObserver() = default;
};

class FileInput : public PlayableInput, public talk_base::MessageHandler {
 public:
  static constexpr int kBufferedSamples = 11520;  // about 120 ms ahead
  static constexpr uint32_t kRefill = 1;

  explicit FileInput(std::string path);
  ~FileInput() override;

  // Capture thread.
  void Process(int16_t* out, int frames) override { ProcessBlock(out, frames); }
  // Process, returning the frames taken from the file (0 for a block of
  // silence; fewer than frames only for the tail of the file).
  int ProcessBlock(int16_t* out, int frames);
  void Play() override;
  void Stop() override;

  // Starts the reader thread when needed and opens and pre-fills the file on
  // it; returns whether the file is open. No reader is started (false, an
  // Error record) while the descriptors free would fall below the reserve
  // once every input with a reader plays (platform/descriptors.h).
  virtual bool StartReader();
  virtual bool IsOpen() const { return open_.load(); }
  // Whole seconds.
  virtual int GetLength() const { return lengthSeconds_.load(); }
  virtual void SetObserver(FileInputObserver* observer) { observer_.store(observer); }

  const std::string& path() const { return path_; }
  // Samples decoded and waiting (for tests and diagnostics).
  int BufferedSamples() const { return ring_.ReadAvailable(); }
  bool DecodedToEnd() const { return endOfFile_.load(); }

  void OnMessage(talk_base::Message* msg) override;

 private:
  bool Listen();  // under inputLock_
  // Stop; false when the input was not playing (nothing done).
  bool StopIfPlaying();
  bool Refill();
  void ScheduleTick(int delayMs);
  void CloseFile();

  audio::RingBuffered ring_;
  std::string path_;
  std::unique_ptr<talk_base::Thread> reader_;
  OggOpusFile* file_ = nullptr;  // guarded by inputLock_
  std::unique_ptr<int16_t[]> readBuffer_;
  std::mutex inputLock_;
  const int channels_ = 2;
  bool tried_ = false;  // guarded by inputLock_
  std::atomic<bool> open_{false};
  std::atomic<FileInputObserver*> observer_{nullptr};
  std::atomic<bool> ended_{false};
  std::atomic<int> lengthSeconds_{0};
  // The last decoded samples are in the ring; play them out, then end.
  std::atomic<bool> endOfFile_{false};
  std::atomic<bool> drainRequested_{false};
  std::atomic<bool> tickScheduled_{false};
};

}  // namespace quvo::mixer
