#pragma once
// Events of the mixer for its owner (the conductor), which hands them over
// to its own threads.
#include <string>

namespace quvo::mixer {

class MixerObserver {
 public:
  // A take was converted and added to the mix as a file input. Writer thread.
  virtual void OnConversionOfRecordedFileComplete(std::string opusPath, int takeId, int inputId,
                                                  float initialGain) = 0;
  // The last playing file input reached its end; recording tells whether a
  // take is being recorded. Reader thread of that input.
  virtual void OnAllFilesEnded(bool recording) = 0;
  // A take could not be written completely or not be encoded; nothing of it
  // was kept. Writer thread.
  virtual void OnConversionOfRecordedFileFailed(int takeId) { (void)takeId; }
  // A write of the take being recorded failed (a full disk); the take will
  // fail when it is stopped. Writer thread.
  virtual void OnRecordingWriteFailed(int takeId) { (void)takeId; }

 protected:
  ~MixerObserver() = default;
};

}  // namespace quvo::mixer
