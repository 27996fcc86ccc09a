#include "audio_engine/mixer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "audio_engine/channel_input.h"
#include "audio_engine/direct_audio_sender.h"
#include "audio_engine/local_node.h"
#include "audio_engine/mixdown.h"
#include "common/logging.h"
#include "common/message_codes.h"
#include "common/utilities.h"

namespace quvo::mixer {

namespace {

void Log(logging::severity level, const std::string& message) { logging::Log(level, message, FILLOG); }

}  // namespace

// Counts an audio callback as inside the graph while the graph is
// initialised. Terminate clears the flag and then waits for the count to
// reach 0, so a callback either sees the flag cleared or is waited for.
class Mixer::CallbackScope {
 public:
  explicit CallbackScope(Mixer* mixer) : mixer_(mixer) {
    mixer_->callbacksInside_.fetch_add(1, std::memory_order_seq_cst);
    inside_ = mixer_->initialized_.load(std::memory_order_seq_cst);
  }
  ~CallbackScope() { mixer_->callbacksInside_.fetch_sub(1, std::memory_order_release); }
  bool inside() const { return inside_; }

 private:
  Mixer* mixer_;
  bool inside_;
};

namespace {

// Calls of the observer under way on this thread (of any mixer).
thread_local int observerCallDepth = 0;

}  // namespace

// Counts a call of the observer as under way from before the observer is
// read until the call returns. SetObserver stores the new observer and then
// waits for the count to reach 0, so a call either reads the new observer
// or is waited for.
class Mixer::ObserverCall {
 public:
  explicit ObserverCall(Mixer* mixer) : mixer_(mixer) {
    mixer_->observerCallsInside_.fetch_add(1, std::memory_order_seq_cst);
    ++observerCallDepth;
    observer_ = mixer_->observer_.load(std::memory_order_seq_cst);
  }
  ~ObserverCall() {
    --observerCallDepth;
    mixer_->observerCallsInside_.fetch_sub(1, std::memory_order_seq_cst);
  }
  ObserverCall(const ObserverCall&) = delete;
  ObserverCall& operator=(const ObserverCall&) = delete;
  MixerObserver* observer() const { return observer_; }

 private:
  Mixer* mixer_;
  MixerObserver* observer_;
};

Mixer::Mixer(SenderFactory senderFactory)
    : senderFactory_(std::move(senderFactory)),
      sendBuffer_(std::make_unique<int16_t[]>(kSendFrames * 2)),
      downMix_(std::make_unique<int16_t[]>(kDownMixFrames * 2)) {
  Init();
}

Mixer::Mixer(quvo::audio::SendChannelRegistry* channels)
    : channels_(channels),
      sendBuffer_(std::make_unique<int16_t[]>(kSendFrames * 2)),
      downMix_(std::make_unique<int16_t[]>(kDownMixFrames * 2)) {
  Init();
}

Mixer::~Mixer() { Terminate(); }

void Mixer::PrepareMusicFolder() {
  namespace fs = std::filesystem;
  const fs::path folder = utilities::MusicFolder();
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec) Log(logging::Warning, "Mixer::Init() - Music folder could not be emptied: " + ec.message());
    std::error_code query;
    (void)fs::status(folder, query);
    if (query && query != std::errc::no_such_file_or_directory) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The data folder itself may not exist yet on a fresh account.
  fs::create_directories(folder, ec);
  if (!ec && fs::is_directory(folder, ec)) {
    Log(logging::Info, "Mixer::Init() - Music folder correctly created");
  } else {
    Log(logging::Warning, "Mixer::Init() - Music folder was not created");
  }
}

bool Mixer::Init() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_.load()) return false;
  Log(logging::Info, "Mixer::Init()");
  PrepareMusicFolder();

  mainMixdown_ = std::make_unique<Mixdown>("Main Mixdown");
  fileMixdown_ = std::make_unique<Mixdown>("File Mixdown");
  sendMixdown_ = std::make_unique<Mixdown>("Send Mixdown");
  localMonitor_ = std::make_unique<LocalNode>("Local Monitor");
  localInput_ = std::make_unique<LocalNode>("Local Input");
  fileMixdownMonitor_ = std::make_unique<LocalNode>("File Mixdown Monitor");
  recorder_ = std::make_unique<FileOutput>(this);
  if (channels_) {
    auto sender = std::make_unique<quvo::audio::DirectAudioSender>(channels_);
    networkSender_ = sender.get();
    sender_ = std::move(sender);
  } else {
    sender_ = senderFactory_ ? senderFactory_() : nullptr;
  }
  nextFileInputId_ = kFirstFileInputId;

  localInput_->AddOutput(localMonitor_.get());
  localInput_->AddOutput(recorder_.get());
  fileMixdown_->AddOutput(fileMixdownMonitor_.get());
  if (sender_) sendMixdown_->AddOutput(sender_.get());
  localInput_->SetVolume(1.0f);
  localInput_->SetId(kLocalInputId);
  sendMixdown_->AddInput(localInput_.get());
  inputs_[kLocalInputId] = localInput_.get();
  sendMixdown_->AddInput(fileMixdown_.get());
  mainMixdown_->AddInput(localMonitor_.get());
  mainMixdown_->AddInput(fileMixdownMonitor_.get());

  initialized_.store(true, std::memory_order_seq_cst);
  return true;
}

bool Mixer::Terminate() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_.load()) return false;
    Log(logging::Info, "Mixer::Terminate()");
    initialized_.store(false, std::memory_order_seq_cst);
  }
  // No audio callback may be inside the graph while it is freed.
  while (callbacksInside_.load(std::memory_order_acquire) != 0) std::this_thread::yield();

  std::unique_ptr<FileOutput> recorder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder = std::move(recorder_);
  }
  if (recorder) {
    recorder->StopRecording(false);
    // A take being converted is dropped (and its observer told so) rather
    // than waited for: the graph it would join is going.
    recorder->CancelConversion();
    recorder.reset();  // waits for the writer thread
  }

  std::map<int, std::unique_ptr<FileInput>> files;
  std::map<int, std::unique_ptr<ChannelInput>> channels;
  std::unique_ptr<Mixdown> main, file, send;
  std::unique_ptr<LocalNode> monitor, local, fileMonitor;
  std::unique_ptr<MixerOutput> sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fileInputs_.empty()) {
      for (FileInput* input : fileInputs_) input->Stop();
      playingInputs_.clear();
      Log(logging::Info, "Mixer::StopAllFileInputs() - Tracks are stopped.");
    }
    fileInputs_.clear();
    files = std::move(ownedFileInputs_);
    channels = std::move(ownedChannelInputs_);
    inputs_.clear();
    // Take ids name inputs of this graph only.
    localTakeInputs_.clear();
    main = std::move(mainMixdown_);
    file = std::move(fileMixdown_);
    send = std::move(sendMixdown_);
    monitor = std::move(localMonitor_);
    local = std::move(localInput_);
    fileMonitor = std::move(fileMixdownMonitor_);
    sender = std::move(sender_);
    networkSender_ = nullptr;
  }
  files.clear();  // ends each reader thread
  channels.clear();
  Log(logging::Info, "Mixer::Terminate() - Correctly terminated.");
  return true;
}

void Mixer::SetObserver(MixerObserver* observer) {
  observer_.store(observer, std::memory_order_seq_cst);
  // A call that read the previous observer is waited for, so the caller
  // may free it on return. Not from inside a call on this thread: it would
  // wait for itself.
  if (observerCallDepth > 0) return;
  while (observerCallsInside_.load(std::memory_order_seq_cst) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FileInput* Mixer::AddFileInputLocked(const std::string& path, float volume) {
  const int id = nextFileInputId_++;
  auto input = std::make_unique<FileInput>(path);
  input->SetObserver(this);
  input->SetVolume(volume);
  input->SetId(id);
  FileInput* node = input.get();
  fileMixdown_->AddInput(node);
  inputs_[id] = node;
  fileInputs_.push_back(node);
  ownedFileInputs_[id] = std::move(input);
  return node;
}

FileInput* Mixer::AddFileInput(const std::string& path, float volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load()) return nullptr;
  return AddFileInputLocked(path, volume);
}

int Mixer::AddChannelInput(ChannelAudioSource* channel, float volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load() || channel == nullptr) return -1;
  const int id = channel->ChannelId();
  if (inputs_.count(id) != 0) {
    // Channel ids are unique while channels live; a second input for one
    // would play the channel twice and could not be removed by its id.
    Log(logging::Warning, "Mixer::AddChannelInput() - Channel " + std::to_string(id) + " already has an input");
    return id;
  }
  auto input = std::make_unique<ChannelInput>(channel);
  input->SetVolume(volume);
  input->SetId(id);
  mainMixdown_->AddInput(input.get());
  inputs_[id] = input.get();
  ownedChannelInputs_[id] = std::move(input);
  return id;
}

bool Mixer::RemoveInput(int id) {
  if (id == kLocalInputId) {
    Log(logging::Warning, "Mixer::RemoveInput() - The local input cannot be removed");
    return false;
  }
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  std::unique_ptr<FileInput> file;
  std::unique_ptr<ChannelInput> channel;
  bool allEnded = false, recording = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = inputs_.find(id);
    if (it == inputs_.end()) return true;
    // A removed track never reports its end; the others' ends must still
    // add up to the end of all.
    if (playingInputs_.erase(id) != 0 && playingInputs_.empty()) {
      allEnded = true;
      recording = recorder_ && recorder_->IsRecording();
    }
    MixerNode* node = it->second;
    for (Mixdown* mixdown : {mainMixdown_.get(), fileMixdown_.get(), sendMixdown_.get()}) {
      if (mixdown) mixdown->RemoveInput(node);
    }
    auto inList = std::find(fileInputs_.begin(), fileInputs_.end(), node);
    if (inList != fileInputs_.end()) fileInputs_.erase(inList);
    inputs_.erase(it);
    if (auto f = ownedFileInputs_.find(id); f != ownedFileInputs_.end() && f->second.get() == node) {
      file = std::move(f->second);
      ownedFileInputs_.erase(f);
    }
    if (auto c = ownedChannelInputs_.find(id); c != ownedChannelInputs_.end() && c->second.get() == node) {
      channel = std::move(c->second);
      ownedChannelInputs_.erase(c);
    }
    if (allEnded && !recording) StopAllFileInputsLocked(&fileInputs_);
  }
  // Destroyed outside mutex_: a file input waits for its reader thread.
  file.reset();
  channel.reset();
  if (allEnded) {
    ObserverCall call(this);
    if (MixerObserver* observer = call.observer()) observer->OnAllFilesEnded(recording);
  }
  return true;
}

bool Mixer::SetInputVolume(int id, float volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = inputs_.find(id);
  if (it == inputs_.end()) return false;
  return it->second->SetVolume(volume);
}

bool Mixer::SetLocalMonitorVolume(float volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load()) return false;
  return localMonitor_->SetVolume(volume);
}

int Mixer::GetLocalInputLevel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load()) return 0;
  return localInput_->GetLevel();
}

bool Mixer::PlayAllFileInputs() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  std::vector<FileInput*> inputs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    playingInputs_.clear();
    longestFileLength_ = 0;
    inputs = fileInputs_;
  }
  // Opening waits for each reader thread, so it runs outside mutex_; the
  // inputs cannot go meanwhile (removal takes lifecycleMutex_).
  for (FileInput* input : inputs) {
    if (!input->IsOpen() && !input->StartReader()) {
      Log(logging::Info, "Mixer::PlayAllFileInputs() - Error initializing at least one file input");
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (FileInput* input : inputs) {
    input->Play();
    longestFileLength_ = std::max(longestFileLength_, input->GetLength());
    playingInputs_.insert(input->GetId());
  }
  return true;
}

void Mixer::StopAllFileInputsLocked(std::vector<FileInput*>* inputs) {
  for (FileInput* input : *inputs) input->Stop();
  playingInputs_.clear();
  Log(logging::Info, "Mixer::StopAllFileInputs() - Tracks are stopped.");
}

void Mixer::StopAllFileInputs() {
  std::lock_guard<std::mutex> lock(mutex_);
  StopAllFileInputsLocked(&fileInputs_);
}

int Mixer::GetLongestFileLength() {
  std::lock_guard<std::mutex> lock(mutex_);
  return longestFileLength_;
}

bool Mixer::StartRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load() || !recorder_) return false;
  return recorder_->StartRecording();
}

bool Mixer::StopRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!recorder_ || !recorder_->IsRecording()) return false;
  if (!recorder_->StopRecording(true)) return false;
  Log(logging::Info, "Mixer::StopRecording() - Track recording has stopped.");
  return true;
}

bool Mixer::IsRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recorder_ && recorder_->IsRecording();
}

bool Mixer::DeleteRecordedTake(int takeId) {
  int inputId = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recorder_) {
      Log(logging::Warning,
          "Mixer::DeleteRecordedTake() - Tried to delete recorded take but no recorder was present");
      return false;
    }
    if (!recorder_->DeleteTake(takeId)) return false;
    auto it = localTakeInputs_.find(takeId);
    if (it == localTakeInputs_.end()) {
      Log(logging::Warning, "Mixer::DeleteRecordedTake() - takeId was not found in localTakeInputs_");
      return false;
    }
    inputId = it->second;
    // The take is gone: a second delete of it is refused, not answered for
    // an input that no longer exists.
    localTakeInputs_.erase(it);
  }
  return RemoveInput(inputId);
}

bool Mixer::GetFilePathForTake(int takeId, std::string* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!recorder_) return false;
  // The recorder names a take's file from the start of its recording; the
  // file is whole only once the take is converted and in the mix.
  if (localTakeInputs_.count(takeId) == 0) {
    if (recorder_->GetFilePathForId(takeId, nullptr)) {
      Log(logging::Info, "Mixer::GetFilePathForTake() - Take " + std::to_string(takeId) + " is not converted yet");
    }
    return false;
  }
  return recorder_->GetFilePathForId(takeId, path);
}

void Mixer::OnRecordedData(const int16_t* samples, int frames) {
  CallbackScope scope(this);
  if (!scope.inside() || samples == nullptr) return;
  int16_t* downMix = downMix_.get();
  while (frames > 0) {
    const int n = std::min(frames, kDownMixFrames);
    for (int i = 0; i < n; ++i) {
      // Each channel halved before adding: the sum cannot overflow.
      const int16_t m = static_cast<int16_t>((samples[2 * i] >> 1) + (samples[2 * i + 1] >> 1));
      downMix[2 * i] = m;
      downMix[2 * i + 1] = m;
    }
    localInput_->Push(downMix, n);
    sendMixdown_->Process(sendBuffer_.get(), n);
    samples += 2 * n;
    frames -= n;
  }
}

void Mixer::PullPlayout(int16_t* out, int frames) {
  CallbackScope scope(this);
  if (out == nullptr || frames <= 0) return;
  if (!scope.inside()) {
    std::memset(out, 0, static_cast<size_t>(frames) * 2 * sizeof(int16_t));
    return;
  }
  while (frames > 0) {
    const int n = std::min(frames, MixerNode::kMaxFrames);
    mainMixdown_->Process(out, n);
    out += 2 * n;
    frames -= n;
  }
}

void Mixer::OnRecordedFileConverted(const std::string& opusPath, int takeId) {
  int inputId = 0;
  float gain = 0;
  bool terminated = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_.load()) {
      Log(logging::Info, "Mixer::OnRecordedFileConverted() - Mixer terminated; take " +
                             std::to_string(takeId) + " is not added");
      terminated = true;
    } else {
      FileInput* node = AddFileInputLocked(opusPath, 1.0f);
      gain = localMonitor_->GetVolume();
      node->SetVolume(gain);
      inputId = node->GetId();
      localTakeInputs_[takeId] = inputId;
    }
  }
  if (terminated) {
    // Whoever waits for the take hears that it is gone.
    ObserverCall call(this);
    if (MixerObserver* observer = call.observer()) observer->OnConversionOfRecordedFileFailed(takeId);
    return;
  }
  ObserverCall call(this);
  if (MixerObserver* observer = call.observer()) {
    observer->OnConversionOfRecordedFileComplete(opusPath, takeId, inputId, gain);
  }
}

void Mixer::OnRecordedFileFailed(int takeId) {
  Log(logging::Error, "Mixer::OnRecordedFileFailed() - Take " + std::to_string(takeId) + " was not kept");
  // Also while the mixer terminates: a conversion cut short by a leave is
  // told like any other take that was not kept.
  ObserverCall call(this);
  if (MixerObserver* observer = call.observer()) observer->OnConversionOfRecordedFileFailed(takeId);
}

void Mixer::OnRecordedFileWriteFailed(int takeId) {
  if (!initialized_.load()) return;
  ObserverCall call(this);
  if (MixerObserver* observer = call.observer()) observer->OnRecordingWriteFailed(takeId);
}

void Mixer::OnFileInputEnded(int inputId) {
  bool recording = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_.load()) return;
    // An input that was stopped or removed meanwhile is no longer counted.
    if (playingInputs_.erase(inputId) == 0 || !playingInputs_.empty()) return;
    recording = recorder_ && recorder_->IsRecording();
    if (!recording) StopAllFileInputsLocked(&fileInputs_);
  }
  ObserverCall call(this);
  if (MixerObserver* observer = call.observer()) observer->OnAllFilesEnded(recording);
}

void Mixer::RefreshSendingState() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (networkSender_) networkSender_->RefreshSendingState();
}

std::vector<int> Mixer::InputIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> ids;
  for (const auto& [id, node] : inputs_) ids.push_back(id);
  return ids;
}

int Mixer::PlayingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(playingInputs_.size());
}

int Mixer::NextFileInputId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextFileInputId_;
}

bool Mixer::TakeInputId(int takeId, int* inputId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = localTakeInputs_.find(takeId);
  if (it == localTakeInputs_.end()) return false;
  if (inputId) *inputId = it->second;
  return true;
}

}  // namespace quvo::mixer
