#pragma once
// The mixing graph of the voice engine. It joins the sound card's input, the
// file inputs (backing tracks, converted takes) and the peers' received audio
// into the send mix (to the sender) and the monitor mix (to the sound card),
// and owns the take recorder and the sender.
//
//   "Local Input" -> "Local Monitor", take recorder
//   "File Mixdown" (file inputs) -> "File Mixdown Monitor"
//   "Send Mixdown" ("Local Input", "File Mixdown") -> sender
//   "Main Mixdown" ("Local Monitor", "File Mixdown Monitor", channel inputs)
//
// Threads: OnRecordedData runs on the capture thread and PullPlayout on the
// render thread; neither takes mutex_. They enter the graph only while it is
// initialised and count themselves in callbacksInside_, so Terminate (which
// clears the flag first) waits for them before it frees a node. Every other
// operation runs on control threads (main, worker, the writer thread, reader
// threads) under mutex_, which is never held while the mixer calls the
// observer, destroys a node or waits for a thread. The observer is called on
// the writer and reader threads (and on the thread that removes the last
// playing input); each call is counted in observerCallsInside_, and
// SetObserver waits for the calls under way, so the observer it replaces may
// go as soon as it returns.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio_engine/channel_audio_source.h"
#include "audio_engine/file_input.h"
#include "audio_engine/file_output.h"
#include "audio_engine/mixer_observer.h"

namespace quvo::audio {
class DirectAudioSender;
class SendChannelRegistry;
}  // namespace quvo::audio

namespace quvo::mixer {

class ChannelInput;
class LocalNode;
class Mixdown;

class Mixer : public TakeConversionTarget, public FileInputObserver {
 public:
  static constexpr int kLocalInputId = -1;
  static constexpr int kFirstFileInputId = 100000;
  static constexpr int kDownMixFrames = 2048;
  static constexpr int kSendFrames = 5760;

  // Builds the sender of each graph; may return null (no sender).
  using SenderFactory = std::function<std::unique_ptr<MixerOutput>()>;

  explicit Mixer(SenderFactory senderFactory = nullptr);
  // The voice engine's mixer: every graph gets a DirectAudioSender that
  // sends to the registry's channels (not owned; it must outlive the mixer).
  explicit Mixer(quvo::audio::SendChannelRegistry* channels);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  bool Init();
  bool Terminate();
  bool IsInitialized() const { return initialized_.load(); }
  // Returns once no call of the previous observer is under way (unless
  // called from inside one).
  void SetObserver(MixerObserver* observer);

  // Not opened here; PlayAllFileInputs opens it. Null when not initialised.
  FileInput* AddFileInput(const std::string& path, float volume);
  // Returns the channel id, or -1 when not initialised.
  int AddChannelInput(ChannelAudioSource* channel, float volume);
  // True also for an unknown id; false for the local input, which stays.
  // A playing file input leaves the playing count; when it was the last one
  // playing, the end of all file inputs is handled as OnFileInputEnded does.
  bool RemoveInput(int id);
  // False for an unknown id or a non-finite volume.
  bool SetInputVolume(int id, float volume);
  bool SetLocalMonitorVolume(float volume);
  int GetLocalInputLevel();
  bool PlayAllFileInputs();
  void StopAllFileInputs();
  int GetLongestFileLength();
  bool StartRecording();
  bool StopRecording();
  bool DeleteRecordedTake(int takeId);
  bool GetFilePathForTake(int takeId, std::string* path);

  // Capture thread: interleaved stereo frames; any count (worked through in
  // pieces of kDownMixFrames).
  void OnRecordedData(const int16_t* samples, int frames);
  // Render thread: fills out with frames stereo frames (silence while not
  // initialised).
  void PullPlayout(int16_t* out, int frames);

  // TakeConversionTarget (writer thread).
  void OnRecordedFileConverted(const std::string& opusPath, int takeId) override;
  void OnRecordedFileFailed(int takeId) override;
  void OnRecordedFileWriteFailed(int takeId) override;
  // FileInputObserver (reader thread).
  void OnFileInputEnded(int inputId) override;

  // For tests and diagnostics.
  std::vector<int> InputIds();
  int PlayingCount();
  int NextFileInputId();
  bool TakeInputId(int takeId, int* inputId);
  bool IsRecording();

  // Control thread, after a channel started or stopped sending: the sender
  // learns it now instead of at its next periodic refresh, so the first
  // captured block after the start is sent. Nothing without a DirectAudioSender.
  void RefreshSendingState();

 private:
  class CallbackScope;
  class ObserverCall;
  void StopAllFileInputsLocked(std::vector<FileInput*>* inputs);
  void PrepareMusicFolder();
  FileInput* AddFileInputLocked(const std::string& path, float volume);

  SenderFactory senderFactory_;
  quvo::audio::SendChannelRegistry* channels_ = nullptr;
  // Serialises the operations that create, start or destroy file inputs
  // (Init, Terminate, PlayAllFileInputs, RemoveInput); taken before mutex_
  // and held while they wait for reader threads, which never take it.
  std::mutex lifecycleMutex_;
  std::mutex mutex_;
  std::map<int, MixerNode*> inputs_;
  std::vector<FileInput*> fileInputs_;
  std::map<int, std::unique_ptr<FileInput>> ownedFileInputs_;
  std::map<int, std::unique_ptr<ChannelInput>> ownedChannelInputs_;
  std::unique_ptr<Mixdown> mainMixdown_, fileMixdown_, sendMixdown_;
  std::unique_ptr<LocalNode> localMonitor_, localInput_, fileMixdownMonitor_;
  std::unique_ptr<FileOutput> recorder_;
  std::unique_ptr<MixerOutput> sender_;
  quvo::audio::DirectAudioSender* networkSender_ = nullptr;  // sender_ when it is one
  std::atomic<MixerObserver*> observer_{nullptr};
  std::atomic<int> observerCallsInside_{0};
  std::unique_ptr<int16_t[]> sendBuffer_;
  std::map<int, int> localTakeInputs_;
  int nextFileInputId_ = kFirstFileInputId;
  std::atomic<bool> initialized_{false};
  std::atomic<int> callbacksInside_{0};
  // The file inputs started by the last PlayAllFileInputs that have neither
  // ended nor been removed; the playing count is its size.
  std::set<int> playingInputs_;
  int longestFileLength_ = 0;
  std::unique_ptr<int16_t[]> downMix_;
};

}  // namespace quvo::mixer
