// The driver's callback path (buffer switch, conversion, resampling), the
// channels, the driver messages and the owner-thread operations.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread/locks.hpp>
#include <cstring>

#include "audio_device/asio_drivers.h"
#include "audio_device/asio_sample_conversion.h"
#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_windows_asio.h"
#include "common/logging.h"

namespace webrtc {

using quvo::logging::Log;
namespace sev = quvo::logging;

namespace {

// Longest wait for asioMutex_ in the places that must not block forever: setting channels and
// confirming a stop.
constexpr auto kLockWait = boost::chrono::seconds(5);

// Kernel thread id, used only in log lines.
std::string CurrentThreadId() { return std::to_string(static_cast<long>(::syscall(SYS_gettid))); }

// Result slot of an operation sent to the owner thread.
using ResultData = talk_base::TypedMessageData<int32_t*>;

}  // namespace

// --- Callback path ----------------------------------------------------------

void AudioDeviceWindowsAsio::BufferSwitch(long index, ASIOBool processNow) {
  // The mutex is recursive, so BufferSwitchTimeInfo and ProcessBuffer can take it again on this
  // thread. This entry point has no time information, so an empty ASIOTime is passed.
  boost::unique_lock<boost::recursive_timed_mutex> lock(asioMutex_);
  ASIOTime time{};
  BufferSwitchTimeInfo(&time, index, processNow);
}

ASIOTime* AudioDeviceWindowsAsio::BufferSwitchTimeInfo(ASIOTime*, long index, ASIOBool) {
  boost::unique_lock<boost::recursive_timed_mutex> lock(asioMutex_);
  // Callbacks carry no device pointer: the device constructed last handles the switch, and with
  // none registered the call does nothing. The null return hands no time information back to the
  // driver.
  if (AudioDeviceWindowsAsio* device = instance_.load()) device->ProcessBuffer(index);
  return nullptr;
}

void AudioDeviceWindowsAsio::ProcessBuffer(long index) {
  boost::unique_lock<boost::recursive_timed_mutex> lock(asioMutex_);
  // Only buffer halves 0 and 1 exist. bufferSize_ is 0 after Terminate or a failed buffer
  // creation, so a late callback touches no buffer.
  if ((index != 0 && index != 1) || bufferSize_ <= 0) return;
  // Capture is read and delivered before playout is fetched, and the output-ready note comes last,
  // after both outputs are written.
  CopyInputChannels(index);
  DeliverRecordedAudio();
  WriteOutputChannels(index);
  if (asio_.postOutput) ASIOOutputReady();
}

void AudioDeviceWindowsAsio::CopyInputChannels(long index) {
  // frames is at most kMaxFrames (5760, checked in CreateAsioBuffers), which the channel arrays
  // (11520) and the interleaved blocks (2 * 5760) hold.
  const size_t frames = static_cast<size_t>(bufferSize_);
  bool converted = false;
  if (inputLeft_ >= 0 && inputRight_ >= 0) {
    // Both channels are read with the sample type of the left position; CardToInt16 returns false
    // for a type it cannot convert.
    const long type = asio_.channelInfos[inputLeft_].type;
    const void* left = asio_.bufferInfos[inputLeft_].buffers[index];
    const void* right = asio_.bufferInfos[inputRight_].buffers[index];
    if (left && right) {
      converted = CardToInt16(type, captureLeft_.data(), left, frames) &&
                  CardToInt16(type, captureRight_.data(), right, frames);
    }
  }
  if (!converted) {
    // A format this device cannot read: silence, never the last block again.
    std::fill_n(captureLeft_.begin(), frames, 0);
    std::fill_n(captureRight_.begin(), frames, 0);
  }
  // Interleaves left and right: frame i becomes samples 2i and 2i + 1 of captureBlock_.
  for (size_t i = 0; i < frames; ++i) {
    captureBlock_[2 * i] = captureLeft_[i];
    captureBlock_[2 * i + 1] = captureRight_[i];
  }
}

void AudioDeviceWindowsAsio::DeliverRecordedAudio() {
  if (!audioBuffer_) return;
  // At 48000 Hz the card block goes to the engine unchanged.
  if (cardAt48k_) {
    audioBuffer_->SetRecordedBuffer(captureBlock_.data(), static_cast<uint32_t>(bufferSize_));
  } else {
    // inLen offers the card frames and outLen the room in resampledCapture_; the resampler
    // overwrites outLen with what it wrote. Example: 441 card frames at 44100 Hz yield about 480
    // frames at 48000 Hz once past start-up.
    spx_uint32_t inLen = static_cast<spx_uint32_t>(bufferSize_);
    spx_uint32_t outLen = kMaxFrames;
    speex_resampler_process_interleaved_int(inputResampler_.get(), captureBlock_.data(), &inLen,
                                            resampledCapture_.data(), &outLen);
    if (outLen == 0) return;  // the resampler's start-up: nothing to hand on yet
    audioBuffer_->SetRecordedBuffer(resampledCapture_.data(), outLen);
  }
  audioBuffer_->DeliverRecordedData();
}

void AudioDeviceWindowsAsio::FetchPlayoutAudio() {
  const uint32_t frames = static_cast<uint32_t>(bufferSize_);
  if (!audioBuffer_) {
    std::fill_n(playoutBlock_.begin(), 2 * frames, 0);
    return;
  }
  if (cardAt48k_) {
    audioBuffer_->RequestPlayoutData(frames);
    // A failed fetch plays silence rather than leftover samples.
    if (audioBuffer_->GetPlayoutData(playoutBlock_.data()) < 0) std::fill_n(playoutBlock_.begin(), 2 * frames, 0);
    return;
  }
  // 44100 Hz: resample a stream of engine blocks. Engine frames left over
  // from the last buffer are used first; new blocks are asked for with the
  // fraction of a frame carried over, so on average exactly 48000/44100
  // engine frames go into every card frame and none is dropped or repeated.
  const uint64_t cardRate = 44100;
  uint32_t produced = 0;
  // At most 8 rounds per switch, so a resampler that takes input without giving output cannot keep
  // the callback looping.
  for (int round = 0; produced < frames && round < 8; ++round) {
    if (pending48kFrames_ == 0) {
      // Example with 512-frame buffers: 512 * 48000 = 24576000, divided by 44100 gives 557 engine
      // frames with remainder 12300. The next call adds 12300: 24588300 gives 557 frames with
      // remainder 24600, and so on until the carried remainder adds a frame (558). With 441-frame
      // buffers it is exactly 480 frames with no remainder.
      uint64_t scaled = static_cast<uint64_t>(frames) * 48000 + playRemainder_;
      uint32_t n = static_cast<uint32_t>(scaled / cardRate);
      playRemainder_ = scaled % cardRate;
      if (n == 0) continue;
      audioBuffer_->RequestPlayoutData(n);
      if (audioBuffer_->GetPlayoutData(playout48k_.data()) < 0) std::fill_n(playout48k_.begin(), 2 * n, 0);
      pending48kFrames_ = n;
      pending48kOffset_ = 0;
    }
    // The resampler reads from the unconsumed part of playout48k_; what it leaves stays pending
    // and is used first by the next round or the next buffer switch.
    spx_uint32_t inLen = pending48kFrames_;
    spx_uint32_t outLen = frames - produced;
    speex_resampler_process_interleaved_int(outputResampler_.get(), playout48k_.data() + 2 * pending48kOffset_,
                                            &inLen, playoutBlock_.data() + 2 * produced, &outLen);
    // Both counters are in 48000 Hz frames; until the next fetch or reset, their sum stays at the
    // fetch size n.
    pending48kOffset_ += inLen;
    pending48kFrames_ -= inLen;
    produced += outLen;
  }
  // Whatever could not be filled is silence, not an older block.
  if (produced < frames) std::fill(playoutBlock_.begin() + 2 * produced, playoutBlock_.begin() + 2 * frames, 0);
}

void AudioDeviceWindowsAsio::WriteOutputChannels(long index) {
  const size_t frames = static_cast<size_t>(bufferSize_);
  // Playout is fetched on every switch, even when no output position is set, so the engine is
  // asked for data at the card's pace either way.
  FetchPlayoutAudio();
  for (size_t i = 0; i < frames; ++i) {
    playLeft_[i] = playoutBlock_[2 * i];
    playRight_[i] = playoutBlock_[2 * i + 1];
  }
  // Unset outputs (-1, as with a driver that has no outputs) leave the card buffers unwritten.
  if (outputLeft_ < 0 || outputRight_ < 0) return;
  // Both output channels are written in the left position's sample type.
  const long type = asio_.channelInfos[outputLeft_].type;
  void* left = asio_.bufferInfos[outputLeft_].buffers[index];
  void* right = asio_.bufferInfos[outputRight_].buffers[index];
  if (left) Int16ToCard(type, left, playLeft_.data(), frames);
  if (right) Int16ToCard(type, right, playRight_.data(), frames);
}

void AudioDeviceWindowsAsio::SampleRateChanged(ASIOSampleRate) {
  Log(sev::Info, "AudioDeviceWindowsAsio::SampleRateChanged()", FILLOG);
}

// Answers the driver's queries and requests, which arrive on the driver's own thread; unknown
// selectors get 0.
long AudioDeviceWindowsAsio::AsioMessages(long selector, long value, void*, double*) {
  auto note = [](const char* name) {
    Log(sev::Info, std::string("AudioDeviceWindowsAsio::AsioMessages() - Message: ") + name, FILLOG);
  };
  switch (selector) {
    case kAsioSelectorSupported:
      note("kAsioSelectorSupported");
      // Support is reported (1) only for the values listed.
      return (value == kAsioEngineVersion || value == kAsioResyncRequest || value == kAsioLatenciesChanged ||
              value == kAsioSupportsTimeInfo || value == kAsioSupportsTimeCode || value == 10)
                 ? 1
                 : 0;
    case kAsioEngineVersion:
      note("kAsioEngineVersion");
      // Reports engine version 2 to the driver.
      return 2;
    case kAsioResetRequest:
    case kAsioBufferSizeChange:
      note(selector == kAsioResetRequest ? "kAsioResetRequest" : "kAsioBufferSizeChange");
      // A reset or a new buffer size from the driver re-initialises the device. Called from a
      // thread that is not a kit thread, Reset only posts to the owner and returns, and 1 tells
      // the driver the request was taken.
      if (AudioDeviceWindowsAsio* device = instance_.load()) device->Reset();
      return 1;
    case kAsioResyncRequest:
      note("kAsioResyncRequest");
      return 1;
    case kAsioLatenciesChanged:
      note("kAsioLatenciesChanged");
      return 1;
    case kAsioSupportsTimeInfo:
      note("kAsioSupportsTimeInfo");
      return 1;
    case kAsioSupportsTimeCode:
      note("kAsioSupportsTimeCode");
      return 0;
    default:
      return 0;
  }
}

// --- Channels ---------------------------------------------------------------

bool AudioDeviceWindowsAsio::IsChannelConnected(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A name holding both "not" and "connected", in any case, counts as unconnected: "Not Connected"
  // and "CONNECTED? NOT" give false, "Input 1" gives true.
  return !(lower.find("not") != std::string::npos && lower.find("connected") != std::string::npos);
}

std::map<int, std::string> AudioDeviceWindowsAsio::GetChannelNames(bool inputs, bool outputs) {
  std::map<int, std::string> names;
  int notConnected = 0;
  // Positions are those of bufferInfos; after Terminate both counts are 0 and the map comes back
  // empty.
  long total = asio_.inputBuffers + asio_.outputBuffers;
  for (long p = 0; p < total; ++p) {
    const ASIOChannelInfo& info = asio_.channelInfos[p];
    // Bounded by the array size, so a name that fills info.name with no terminator is cut at the
    // array end.
    std::string name(info.name, strnlen(info.name, sizeof(info.name)));
    if ((info.isInput && inputs) || (!info.isInput && outputs)) names[static_cast<int>(p)] = name;
    // Unconnected channels are counted in both directions, even those not asked for, and the
    // observer hears the count when it is above zero.
    if (!IsChannelConnected(name)) ++notConnected;
  }
  AudioDeviceGenericObserver* observer = observer_.load();
  if (observer && notConnected > 0) observer->OnNoChannelsConnected(notConnected);
  return names;
}

bool AudioDeviceWindowsAsio::ValidChannelPositions(int inputLeft, int inputRight, int outputLeft,
                                                   int outputRight) const {
  // Inputs occupy positions 0..inputBuffers-1, outputs the next outputBuffers positions. Example:
  // 2 inputs and 4 outputs accept inputs 0-1 and outputs 2-5; with no buffers created, every
  // position is rejected.
  auto isInput = [&](int p) { return p >= 0 && p < asio_.inputBuffers; };
  auto isOutput = [&](int p) { return p >= asio_.inputBuffers && p < asio_.inputBuffers + asio_.outputBuffers; };
  return isInput(inputLeft) && isInput(inputRight) && isOutput(outputLeft) && isOutput(outputRight);
}

void AudioDeviceWindowsAsio::ClearOutputs() {
  if (outputLeft_ < 0 || outputRight_ < 0 || bufferSize_ <= 0) return;
  // Bytes in one half: the sample width of the left output's type times the frames, used for both
  // outputs and both halves.
  size_t bytes = SampleTypeWidth(asio_.channelInfos[outputLeft_].type) * static_cast<size_t>(bufferSize_);
  // Zeroes both halves of the outputs about to be replaced, so channels no longer written hold
  // silence rather than the last samples written to them.
  for (int p : {outputLeft_, outputRight_}) {
    for (void* half : asio_.bufferInfos[p].buffers) {
      if (half) std::memset(half, 0, bytes);
    }
  }
}

void AudioDeviceWindowsAsio::SetSoundCardChannels(int inputLeft, int inputRight, int outputLeft, int outputRight) {
  Log(sev::Info, "AudioDeviceWindowsAsio::SetSoundCardChannels()", FILLOG);
  if (!ValidChannelPositions(inputLeft, inputRight, outputLeft, outputRight)) {
    Log(sev::Error,
        "AudioDeviceWindowsAsio::SetSoundCardChannels() - Channel positions out of range or of the wrong direction: " +
            std::to_string(inputLeft) + ", " + std::to_string(inputRight) + ", " + std::to_string(outputLeft) + ", " +
            std::to_string(outputRight),
        FILLOG);
    return;
  }
  boost::unique_lock<boost::recursive_timed_mutex> lock(asioMutex_, boost::defer_lock);
  // The wait is bounded: after 5 s the old positions stay and only an error is logged.
  if (lock.try_lock_for(kLockWait)) {
    // Cleared under the lock: the buffer switch writes these halves too.
    ClearOutputs();
    inputLeft_ = inputLeft;
    inputRight_ = inputRight;
    outputLeft_ = outputLeft;
    outputRight_ = outputRight;
    lock.unlock();
    Log(sev::Info, "AudioDeviceWindowsAsio::SetSoundCardChannels() - Successfully set channels.", FILLOG);
  } else {
    Log(sev::Error, "AudioDeviceWindowsAsio::SetSoundCardChannels() - Did not obtain mutex to set channels.", FILLOG);
  }
  // The connection check runs on the requested positions even when the lock was not obtained; the
  // observer is told only when both channels of one direction look unconnected.
  auto connected = [&](int p) { return IsChannelConnected(asio_.channelInfos[p].name); };
  bool inputsOff = !connected(inputLeft) && !connected(inputRight);
  bool outputsOff = !connected(outputLeft) && !connected(outputRight);
  if (inputsOff || outputsOff) {
    if (AudioDeviceGenericObserver* observer = observer_.load()) observer->OnSelectedChannelsNotConnected();
  }
}

void AudioDeviceWindowsAsio::GetSoundCardChannels(int& inputLeft, int& inputRight, int& outputLeft,
                                                  int& outputRight) const {
  // Waits without limit for the lock that the buffer switch holds while it reads the positions.
  boost::unique_lock<boost::recursive_timed_mutex> lock(asioMutex_);
  inputLeft = inputLeft_;
  inputRight = inputRight_;
  outputLeft = outputLeft_;
  outputRight = outputRight_;
}

void AudioDeviceWindowsAsio::ShowControlPanel() {
  Log(sev::Info, "AudioDeviceWindowsAsio::ShowControlPanel()", FILLOG);
  ASIOControlPanel();
}

// --- Owner-thread operations ----------------------------------------------

bool AudioDeviceWindowsAsio::IsOwnerThread() const {
  talk_base::Thread* owner = ownerThread_.load(std::memory_order_acquire);
  // No owner yet, or an owner recorded as null by an Init on a non-kit thread, makes the caller
  // count as the owner and run the operation directly.
  return owner == nullptr || owner->IsCurrent();
}

int32_t AudioDeviceWindowsAsio::SendToOwner(uint32_t msgId) {
  int32_t result = -1;
  if (talk_base::Thread* owner = ownerThread_.load(std::memory_order_acquire)) {
    // Send blocks until OnMessage has run on the owner and written the result into this stack
    // slot; if the owner never runs the message, -1 remains.
    owner->Send(this, msgId, new ResultData(&result));
  }
  return result;
}

void AudioDeviceWindowsAsio::OnMessage(talk_base::Message* msg) {
  int32_t result = 0;
  switch (msg->message_id) {
    case kMsgTerminate:
      result = TerminateOnOwner();
      break;
    case kMsgStartPlayout:
      result = StartPlayoutOnOwner();
      break;
    case kMsgStopPlayout:
      result = StopPlayoutOnOwner();
      break;
    case kMsgReset:
      result = ResetOnOwner();
      break;
    default:
      return;
  }
  // Only sent messages carry a result slot; a posted reset has none, and its result is dropped.
  if (auto* data = dynamic_cast<ResultData*>(msg->pdata.get())) *data->data() = result;
}

// Recording starts and stops with the driver in StartPlayout and StopPlayout; these calls change
// nothing.
int32_t AudioDeviceWindowsAsio::StartRecording() {
  Log(sev::Info, "AudioDeviceWindowsAsio::StartRecording()", FILLOG);
  return 0;
}

int32_t AudioDeviceWindowsAsio::StopRecording() {
  Log(sev::Info, "AudioDeviceWindowsAsio::StopRecording()", FILLOG);
  return 0;
}

int32_t AudioDeviceWindowsAsio::StartPlayout() {
  Log(sev::Info, "AudioDeviceWindowsAsio::StartPlayout()", FILLOG);
  // With no driver available there is nothing to start, so this is checked before any trip to the
  // owner.
  if (!AnyDriverAvailable()) return -1;
  // Already playing answers 0 without a trip to the owner thread.
  if (playing_.load()) return 0;
  if (!IsOwnerThread()) return SendToOwner(kMsgStartPlayout);
  return StartPlayoutOnOwner();
}

int32_t AudioDeviceWindowsAsio::StartPlayoutOnOwner() {
  if (playing_.load()) return 0;
  if (!initialized_.load()) {
    Log(sev::Warning, "AudioDeviceWindowsAsio::StartPlayout() - Was called without being initialized", FILLOG);
    // Init here runs on the owner thread and falls back over the drivers as Init always does; its
    // outcome is judged by initialized_ below.
    Init();
  }
  if (!initialized_.load()) return -1;  // nothing to start
  {
    // A fresh start of the 44100 Hz playout stream.
    boost::unique_lock<boost::recursive_timed_mutex> lock(asioMutex_);
    // Under asioMutex_ because the buffer switch reads these counters; a new start must not
    // continue frames or a fraction left from the last run.
    pending48kFrames_ = pending48kOffset_ = 0;
    playRemainder_ = 0;
  }
  ASIOError e = ASIOStart();
  if (e == ASE_OK) {
    // playing_ is set only after the driver accepted the start.
    playing_.store(true);
    Log(sev::Info, "AudioDeviceWindowsAsio::StartPlayout() - ASIO Driver started successfully", FILLOG);
    return 0;
  }
  Log(sev::Error,
      "AudioDeviceWindowsAsio::StartPlayout() - ASIO Driver did not start successfully, Error Code: " +
          std::to_string(e),
      FILLOG);
  return -1;
}

int32_t AudioDeviceWindowsAsio::StopPlayout() {
  Log(sev::Info, "AudioDeviceWindowsAsio::StopPlayout() - Called from thread " + CurrentThreadId(), FILLOG);
  // Checked on the calling thread, so a stop while not playing never reaches the owner.
  if (!playing_.load()) {
    Log(sev::Info,
        "AudioDeviceWindowsAsio::StopPlayout() - ASIOStop() was not called since the variable playing_ was false.",
        FILLOG);
    return 0;
  }
  if (!IsOwnerThread()) return SendToOwner(kMsgStopPlayout);
  return StopPlayoutOnOwner();
}

int32_t AudioDeviceWindowsAsio::StopPlayoutOnOwner() {
  if (!playing_.load()) return 0;
  ASIOError e = ASIOStop();
  // On failure playing_ stays true, so a later stop tries again.
  if (e != ASE_OK) {
    Log(sev::Error,
        "AudioDeviceWindowsAsio::StopPlayout() - ASIOStop() returned with error message: " + std::to_string(e),
        FILLOG);
    return -1;
  }
  // Cleared before waiting for the lock. Obtaining the lock shows that any buffer switch begun
  // before the stop has finished, and the lock is released again on return.
  playing_.store(false);
  Log(sev::Info,
      "AudioDeviceWindowsAsio::StopPlayout() - ASIOStop() was successfully called, trying to obtain the asioMutex_ "
      "now",
      FILLOG);
  boost::unique_lock<boost::recursive_timed_mutex> lock(asioMutex_, boost::defer_lock);
  if (lock.try_lock_for(kLockWait)) {
    Log(sev::Info, "AudioDeviceWindowsAsio::StopPlayout() - asioMutex_ was successfully obtained after ASIOStop().",
        FILLOG);
    return 0;
  }
  Log(sev::Error, "AudioDeviceWindowsAsio::StopPlayout() - asioMutex_ was not obtained after ASIOStop().", FILLOG);
  return -1;
}

int32_t AudioDeviceWindowsAsio::Terminate() {
  // With no driver loaded, only the requested playout and recording flags are dropped.
  if (!initialized_.load()) {
    // What a failed reset kept asked for (below) ends with the session.
    playIsInitialized_.store(false);
    recIsInitialized_.store(false);
    return 0;
  }
  if (!IsOwnerThread()) return SendToOwner(kMsgTerminate);
  return TerminateOnOwner();
}

int32_t AudioDeviceWindowsAsio::TerminateOnOwner() {
  if (!initialized_.load()) return 0;
  Log(sev::Info, "AudioDeviceWindowsAsio::Terminate() - Called from thread " + CurrentThreadId(), FILLOG);
  // The driver is stopped, its buffers disposed of, the positions cleared and the driver exited,
  // in that order, so the buffers are never freed while a switch may still use them.
  int32_t stop = StopPlayoutOnOwner();
  Log(sev::Info, "AudioDeviceWindowsAsio::Terminate() - StopPlayout() finished with return value " +
                     std::to_string(stop), FILLOG);
  // A non-zero stop means either that ASIOStop failed or that the lock was not obtained within 5
  // s.
  if (stop != 0) {
    // The driver did not confirm the stop: take the lock without limit so no
    // buffer switch runs while the buffers are released.
    boost::unique_lock<boost::recursive_timed_mutex> lock(asioMutex_);
    playing_.store(false);
  }
  ASIOError dispose = ASIODisposeBuffers();
  Log(sev::Info, "AudioDeviceWindowsAsio::Terminate() - ASIODisposeBuffers() finished with return value " +
                     std::to_string(dispose), FILLOG);
  {
    boost::unique_lock<boost::recursive_timed_mutex> lock(asioMutex_);
    // Cleared under the lock so a buffer switch that still arrives sees bufferSize_ 0 and returns
    // at once.
    asio_.inputBuffers = asio_.outputBuffers = 0;
    bufferSize_ = 0;
    inputLeft_ = inputRight_ = outputLeft_ = outputRight_ = -1;
  }
  ASIOError exitResult = ASIOExit();
  Log(sev::Info, "AudioDeviceWindowsAsio::Terminate() - ASIOExit() finished with return value " +
                     std::to_string(exitResult), FILLOG);
  initialized_.store(false);
  playIsInitialized_.store(false);
  recIsInitialized_.store(false);
  Log(sev::Info, "AudioDeviceWindowsAsio::Terminate() - Finished successfully", FILLOG);
  return 0;
}

int32_t AudioDeviceWindowsAsio::Reset() {
  Log(sev::Info, "AudioDeviceWindowsAsio::Reset()", FILLOG);
  talk_base::Thread* owner = ownerThread_.load(std::memory_order_acquire);
  // On the owner thread, or with no owner recorded, the reset runs right away.
  if (owner == nullptr || owner->IsCurrent()) return ResetOnOwner();
  if (talk_base::Thread::Current() == nullptr) {
    // The driver's own thread: never wait here (the owner may be stopping
    // the driver, which waits for this thread).
    owner->Post(this, kMsgReset);
    return 0;
  }
  // A kit thread other than the owner waits for the reset's result.
  return SendToOwner(kMsgReset);
}

int32_t AudioDeviceWindowsAsio::ResetOnOwner() {
  // The state is captured before TerminateOnOwner clears it.
  bool wasPlaying = playing_.load();
  bool playInit = playIsInitialized_.load();
  bool recInit = recIsInitialized_.load();
  if (initialized_.load()) {
    int32_t r = TerminateOnOwner();
    if (r != 0) return r;
  }
  int32_t r = Init();
  if (r != 0) {
    // Playout and recording stay asked for, as the engine asked: the next
    // reset that finds a working driver initialises them and reports it.
    playIsInitialized_.store(playInit);
    recIsInitialized_.store(recInit);
    return r;
  }
  // Set anew (a failed reset before may have kept them), so that the
  // observer hears once that both are initialised.
  playIsInitialized_.store(false);
  recIsInitialized_.store(false);
  if (playInit && (r = InitPlayout()) != 0) return r;
  if (recInit && (r = InitRecording()) != 0) return r;
  return wasPlaying ? StartPlayoutOnOwner() : 0;
}

}  // namespace webrtc
