// Construction, driver list and choice, initialisation with fall-back over
// drivers, sample rate and buffer size set-up, default channels.
#include <cmath>
#include <cstring>

#include "audio_device/asio_drivers.h"
#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_windows_asio.h"
#include "common/logging.h"
#include "common/utilities.h"

namespace webrtc {

using quvo::logging::Log;
using quvo::utilities::IntToString;
namespace sev = quvo::logging;

namespace {
// Rows and row width of the name table that GetAvailableDrivers hands to getDriverNames.
constexpr int kMaxListedDrivers = 20;
constexpr int kDriverNameSize = 32;

// Number formatting for log lines; the double overload uses %g, so 48000.0 prints as "48000" and
// 44100.0 as "44100".
std::string Num(long v) { return std::to_string(v); }
std::string Num(double v) {
  char text[64];
  std::snprintf(text, sizeof(text), "%g", v);
  return text;
}
}  // namespace

// Bound to a heap object that is never deleted, so the mutex outlives every static object. It is
// process-wide: every device shares the one lock.
boost::recursive_timed_mutex& AudioDeviceWindowsAsio::asioMutex_ = *new boost::recursive_timed_mutex;
std::atomic<AudioDeviceWindowsAsio*> AudioDeviceWindowsAsio::instance_{nullptr};

AudioDeviceWindowsAsio::AudioDeviceWindowsAsio(int32_t id) : id_(id) {
  // The driver gets plain function pointers with no context, which is why these callbacks are
  // static and find the device through instance_.
  callbacks_.bufferSwitch = &AudioDeviceWindowsAsio::BufferSwitch;
  callbacks_.sampleRateDidChange = &AudioDeviceWindowsAsio::SampleRateChanged;
  callbacks_.asioMessage = &AudioDeviceWindowsAsio::AsioMessages;
  callbacks_.bufferSwitchTimeInfo = &AudioDeviceWindowsAsio::BufferSwitchTimeInfo;
  // Builds the cached driver list as a side effect; -1 when the registry lists no driver.
  selectedDriver_ = GetDefaultDriver();
  // The device constructed last takes over all driver callbacks.
  instance_.store(this);
}

AudioDeviceWindowsAsio::~AudioDeviceWindowsAsio() {
  Terminate();
  if (initialized_.load()) {
    // The owner thread is gone, so the terminate could not be sent there; the
    // driver must still be stopped before this object's buffers go away.
    TerminateOnOwner();
  }
  AudioDeviceWindowsAsio* self = this;
  // Clears the registration only if it still points at this device, so a device constructed later
  // keeps receiving the callbacks.
  instance_.compare_exchange_strong(self, nullptr);
  outputResampler_.reset();
  inputResampler_.reset();
}

bool AudioDeviceWindowsAsio::AsioDriversAreAvailable() {
  Log(sev::Info, "AudioDeviceWindowsAsio::AsioDriversAreAvailable()", FILLOG);
  AsioDrivers& drivers = GetAsioDrivers();
  // Reads the registry anew on each call, unlike GetAvailableDrivers, which caches its list.
  if (drivers.ReadRegistryDrivers() != 0) {
    Log(sev::Error, "AudioDeviceWindowsAsio::AsioDriversAreAvailable - AsioDriverList::ReadRegistryDrivers() failed",
        FILLOG);
    return false;
  }
  Log(sev::Info,
      "AudioDeviceWindowsAsio::AsioDriversAreAvailable() - AsioDriverList::ReadRegistryDrivers() returned "
      "successfully",
      FILLOG);
  return drivers.asioGetNumDev() > 0;
}

int AudioDeviceWindowsAsio::GetDefaultDriver() {
  Log(sev::Info, "AudioDeviceWindowsAsio::GetDefaultDriver()", FILLOG);
  std::vector<DriverEntry>* list = GetAvailableDrivers();
  // -1 is the "none" value that GetSelectedDriverName and SelectAsioDriver treat as out of range.
  if (!list || list->empty()) {
    Log(sev::Warning, "AudioDeviceWindowsAsio::GetDefaultDriver() - Failed since no ASIO drivers are available.",
        FILLOG);
    return -1;
  }
  for (size_t i = 0; i < list->size(); ++i) {
    // An available entry with this exact name wins; otherwise the first entry (index 0) is the
    // default, even when it is marked unavailable.
    if ((*list)[i].available && (*list)[i].name == "ASIO4ALL v2") return static_cast<int>(i);
  }
  return 0;
}

std::vector<DriverEntry>* AudioDeviceWindowsAsio::GetAvailableDrivers() {
  Log(sev::Info, "AudioDeviceWindowsAsio::GetAvailableDrivers()", FILLOG);
  // The list is built once. Later calls return the same vector, so drivers added to the registry
  // afterwards are not seen, and availability marks persist across Init calls.
  if (drivers_) return drivers_.get();
  AsioDrivers& asioDrivers = GetAsioDrivers();
  // A failed registry read is only logged: the list is still built from whatever getDriverNames
  // returns, possibly nothing.
  if (asioDrivers.ReadRegistryDrivers() == 0) {
    Log(sev::Info,
        "AudioDeviceWindowsAsio::GetAvailableDrivers() - AsioDriverList::ReadRegistryDrivers() returned "
        "successfully",
        FILLOG);
  } else {
    Log(sev::Error, "AudioDeviceWindowsAsio::GetAvailableDrivers() - AsioDriverList::ReadRegistryDrivers() failed",
        FILLOG);
  }
  drivers_ = std::make_unique<std::vector<DriverEntry>>();
  // Zero-filled rows of kDriverNameSize bytes; names points each slot at its row because
  // getDriverNames writes into buffers the caller provides.
  char storage[kMaxListedDrivers][kDriverNameSize] = {};
  char* names[kMaxListedDrivers];
  for (int i = 0; i < kMaxListedDrivers; ++i) names[i] = storage[i];
  long count = asioDrivers.getDriverNames(names, kMaxListedDrivers);
  // Every listed driver starts as available; only failed loads or initialisations clear the flag.
  for (long i = 0; i < count; ++i) drivers_->push_back({names[i], true});
  return drivers_.get();
}

int AudioDeviceWindowsAsio::GetSelectedDriver() {
  Log(sev::Info, "AudioDeviceWindowsAsio::GetSelectedDriverName()", FILLOG);
  return selectedDriver_;
}

std::string AudioDeviceWindowsAsio::GetSelectedDriverName() {
  Log(sev::Info, "AudioDeviceWindowsAsio::GetSelectedDriverName()", FILLOG);
  // The cast turns -1 into a huge unsigned value, so an unselected driver fails the range check
  // the same way an index past the end does; with 3 entries, selectedDriver_ 3 also gives the
  // placeholder text.
  if (!drivers_ || static_cast<size_t>(selectedDriver_) >= drivers_->size()) return "No valid driver selected";
  return (*drivers_)[selectedDriver_].name;
}

void AudioDeviceWindowsAsio::SelectAsioDriver(int index) {
  Log(sev::Info, "AudioDeviceWindowsAsio::SelectAsioDriver()", FILLOG);
  // Checked before the list exists, so selecting the current index returns quietly even when no
  // list is loaded.
  if (index == selectedDriver_) {
    Log(sev::Info, "AudioDeviceWindowsAsio::SelectAsioDriver() - Selected driver was already selected.", FILLOG);
    return;
  }
  if (!drivers_) {
    Log(sev::Warning,
        "AudioDeviceWindowsAsio::SelectAsioDriver() - Cannot select driver since the drivers have not yet been "
        "loaded.",
        FILLOG);
    return;
  }
  // Negative indices are also rejected here, since the cast turns them into huge unsigned values.
  if (static_cast<size_t>(index) >= drivers_->size()) {
    Log(sev::Warning,
        "AudioDeviceWindowsAsio::SelectAsioDriver() - Cannot select driver, driver with this index is not "
        "available.",
        FILLOG);
    return;
  }
  selectedDriver_ = index;
}

void AudioDeviceWindowsAsio::MarkDriverUnavailable(int index) {
  if (!drivers_ || static_cast<size_t>(selectedDriver_) >= drivers_->size()) return;
  (*drivers_)[selectedDriver_].available = false;
}

bool AudioDeviceWindowsAsio::AnyDriverAvailable() {
  std::vector<DriverEntry>* list = GetAvailableDrivers();
  // Loads the list on first use; an empty list counts as no driver available.
  if (!list) return false;
  for (const auto& entry : *list) {
    if (entry.available) return true;
  }
  return false;
}

bool AudioDeviceWindowsAsio::SelectFirstAvailableDriver() {
  if (!drivers_) return false;
  // Picks the lowest available index. The choice goes through SelectAsioDriver, which does nothing
  // when that index is already selected.
  for (size_t i = 0; i < drivers_->size(); ++i) {
    if ((*drivers_)[i].available) {
      SelectAsioDriver(static_cast<int>(i));
      return true;
    }
  }
  return false;
}

void AudioDeviceWindowsAsio::AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) {
  audioBuffer_ = audioBuffer;
  // A null buffer detaches the device: the callback path then delivers nothing and plays silence.
  if (!audioBuffer_) return;
  // Engine-side format before any driver is loaded: 48000 Hz stereo with 480 frames per recorded
  // block (10 ms at 48000 Hz). InitAsioStaticData sets the same rates and block size again.
  audioBuffer_->SetRecordingSampleRate(48000);
  audioBuffer_->SetPlayoutSampleRate(48000);
  audioBuffer_->SetRecordingChannels(2);
  audioBuffer_->SetPlayoutChannels(2);
  audioBuffer_->SetRecordedSamples(480);
}

int32_t AudioDeviceWindowsAsio::InitPlayout() {
  Log(sev::Info, "AudioDeviceWindowsAsio::InitPlayout()", FILLOG);
  // Only a flag is set; the driver itself is started by StartPlayout.
  playIsInitialized_.store(true);
  NotifyIfInitialized();
  return 0;
}

int32_t AudioDeviceWindowsAsio::InitRecording() {
  Log(sev::Info, "AudioDeviceWindowsAsio::InitRecording()", FILLOG);
  recIsInitialized_.store(true);
  NotifyIfInitialized();
  return 0;
}

bool AudioDeviceWindowsAsio::NotifyIfInitialized() {
  AudioDeviceGenericObserver* observer = observer_.load();
  // Fires only once both flags are set, and fires again on every later InitPlayout or
  // InitRecording call while both stay set. The return value is always true.
  if (playIsInitialized_.load() && recIsInitialized_.load() && observer) observer->OnAudioDeviceInitialized();
  return true;
}

void AudioDeviceWindowsAsio::NotifyInitializeFailed(int index) {
  if (AudioDeviceGenericObserver* observer = observer_.load()) observer->OnAudioDeviceInitializeFailed(index);
}

int32_t AudioDeviceWindowsAsio::Init() {
  Log(sev::Info, "AudioDeviceWindowsAsio::Init()", FILLOG);
  // A repeated Init on an initialised device does nothing, so the owner thread stays the one
  // recorded by the first Init.
  if (initialized_.load()) return 0;
  // Example: two drivers, both marked unavailable by earlier failures, give AnyDriverAvailable
  // false and a non-empty list, so both are flagged available again. An empty list skips this
  // step, and InitSelectedDriver reports failure.
  if (!AnyDriverAvailable() && drivers_ && !drivers_->empty()) {
    // Every driver failed before (a sound server that went away takes its
    // driver with it): a new start, a reset or a driver switch tries them
    // all again, so a server that is back is found.
    Log(sev::Info, "AudioDeviceWindowsAsio::Init() - No driver was left; all are tried again", FILLOG);
    for (auto& entry : *drivers_) entry.available = true;
  }
  return InitSelectedDriver();
}

int32_t AudioDeviceWindowsAsio::InitSelectedDriver() {
  // Failure with index -1 tells the observer that no driver at all is left.
  if (!AnyDriverAvailable()) {
    NotifyInitializeFailed(-1);
    return -1;
  }
  // Recorded before the driver is touched, so the owner is set even when loading fails. When the
  // caller is not a kit thread, Current() yields null and IsOwnerThread then treats every thread
  // as the owner.
  ownerThread_.store(talk_base::Thread::Current(), std::memory_order_release);

  std::string name = GetSelectedDriverName();
  Log(sev::Info, "AudioDeviceWindowsAsio::Init() - Trying to load ASIO driver '" + name + "'", FILLOG);
  // A load failure marks the selected entry and returns; the fall-back to another driver below
  // runs only when ASIOInit fails.
  if (!GetAsioDrivers().loadDriver(name.c_str())) {
    Log(sev::Error, "AudioDeviceWindowsAsio::Init() - loadAsioDriver() '" + name + "' failed", FILLOG);
    MarkDriverUnavailable(selectedDriver_);
    return -1;
  }

  // Cleared so that the logged name and message come from this driver, not from an earlier one.
  asio_.driverInfo = ASIODriverInfo{};
  if (ASIOInit(&asio_.driverInfo) != ASE_OK) {
    Log(sev::Error, "AudioDeviceWindowsAsio::Init() - ASIOInit() failed", FILLOG);
    NotifyInitializeFailed(selectedDriver_);
    MarkDriverUnavailable(selectedDriver_);
    // Fall-back: while selectedDriver_ is a valid index, each failing pass marks one more entry
    // unavailable. The recursion therefore ends on a driver that initialises, or at the
    // AnyDriverAvailable check with -1. Example: drivers A, B, C with A selected; A fails and B is
    // selected; B fails and C is selected; C fails, no entry is left and -1 is returned.
    SelectFirstAvailableDriver();
    return InitSelectedDriver();
  }
  Log(sev::Info,
      "AudioDeviceWindowsAsio::Init() - ASIO Version: " + Num(asio_.driverInfo.asioVersion) +
          ", Driver Version: " + Num(asio_.driverInfo.driverVersion) + ", Name: " + asio_.driverInfo.name +
          ", Return Message: " + asio_.driverInfo.errorMessage,
      FILLOG);

  if (InitAsioStaticData() != 0) {
    Log(sev::Error, "AudioDeviceWindowsAsio::Init() - InitAsioStaticData() failed", FILLOG);
    return -1;
  }

  Log(sev::Info, "AudioDeviceWindowsAsio::Init() - Calling ASIODisposeBuffers().", FILLOG);
  // Releases any buffers the driver still holds from an earlier creation before new ones are made.
  ASIODisposeBuffers();
  if (CreateAsioBuffers() != ASE_OK) {
    Log(sev::Error, "AudioDeviceWindowsAsio::Init() - CreateAsioBuffers() failed.", FILLOG);
    return -1;
  }
  Log(sev::Info, "AudioDeviceWindowsAsio::Init() - ASIO buffers created.", FILLOG);
  // Default channels are chosen only after the buffers exist, since the positions index
  // bufferInfos.
  SelectDefaultChannels();
  // Set last, so Initialized() reports true only after the buffers and channels are ready.
  initialized_.store(true);
  Log(sev::Info, "AudioDeviceWindowsAsio::Init() - Initialization was successful.", FILLOG);
  return 0;
}

int32_t AudioDeviceWindowsAsio::InitAsioStaticData() {
  // Counts are stored unclamped here; CreateAsioBuffers limits each direction to
  // kMaxChannelsPerDirection.
  ASIOError e = ASIOGetChannels(&asio_.inputChannels, &asio_.outputChannels);
  if (e != ASE_OK) {
    Log(sev::Error, "AudioDeviceWindowsAsio::InitAsioStaticData() - ASIOGetChannels() failed with error code " + Num(e),
        FILLOG);
    return e;
  }
  Log(sev::Info,
      "AudioDeviceWindowsAsio::InitAsioStaticData() - ASIOGetChannels was successful (inputs: " +
          Num(asio_.inputChannels) + ", outputs: " + Num(asio_.outputChannels) + ")",
      FILLOG);

  e = ASIOGetSampleRate(&asio_.sampleRate);
  if (e != ASE_OK) {
    Log(sev::Error,
        "AudioDeviceWindowsAsio::InitAsioStaticData() - ASIOGetSampleRate() failed with error code " + Num(e), FILLOG);
    return e;
  }
  Log(sev::Info,
      "AudioDeviceWindowsAsio::InitAsioStaticData() - ASIOGetSampleRate() was successful: " + Num(asio_.sampleRate) +
          " Hz.",
      FILLOG);

  // Rate choice: 48000 Hz is tried first, a card already at 44100 Hz stays there, and any other
  // rate is moved to 44100 Hz if the driver allows it. Example: a card at 96000 Hz that refuses
  // 48000 Hz but accepts 44100 Hz ends at 44100 Hz with resamplers; one that refuses both fails
  // with -5.
  if (asio_.sampleRate != 48000.0) {
    if (ASIOCanSampleRate(48000.0) == ASE_OK && ASIOSetSampleRate(48000.0) == ASE_OK) {
      Log(sev::Info, "AudioDeviceWindowsAsio::InitAsioStaticData() - Successfully set sample rate to 48 kHz.", FILLOG);
    } else if (asio_.sampleRate == 44100.0) {
      CreateResamplers();
    } else if (ASIOCanSampleRate(44100.0) == ASE_OK && ASIOSetSampleRate(44100.0) == ASE_OK) {
      Log(sev::Info, "AudioDeviceWindowsAsio::InitAsioStaticData() - Successfully set sample rate to 44.1 kHz.",
          FILLOG);
      CreateResamplers();
    } else {
      Log(sev::Error,
          "AudioDeviceWindowsAsio::InitAsioStaticData() - Could not set sample rate to 48 kHz or 44,1 kHz.", FILLOG);
      return -5;
    }
  }

  if (ASIOGetSampleRate(&asio_.sampleRate) != ASE_OK) {
    Log(sev::Error, "AudioDeviceWindowsAsio::InitAsioStaticData() - ASIOGetSampleRate() failed.", FILLOG);
    return -6;
  }
  // The audio path knows two card rates only; a driver that reports another
  // one after agreeing to 48000 or 44100 Hz cannot be served.
  if (asio_.sampleRate != 48000.0 && asio_.sampleRate != 44100.0) {
    Log(sev::Error,
        "AudioDeviceWindowsAsio::InitAsioStaticData() - The driver reports an unexpected sample rate of " +
            Num(asio_.sampleRate) + " Hz.",
        FILLOG);
    return -6;
  }
  // cardAt48k_ selects the callback path: direct hand-over at 48000 Hz, resampling both ways at
  // 44100 Hz.
  cardAt48k_ = asio_.sampleRate == 48000.0;
  // Fresh resampler state for every initialisation at 44100 Hz.
  if (!cardAt48k_) CreateResamplers();

  e = ASIOGetBufferSize(&asio_.minSize, &asio_.maxSize, &asio_.preferredSize, &asio_.granularity);
  if (e != ASE_OK) {
    Log(sev::Error,
        "AudioDeviceWindowsAsio::InitAsioStaticData() - ASIOGetBufferSize() failed with error code " + Num(e), FILLOG);
    return e;
  }
  Log(sev::Info,
      "AudioDeviceWindowsAsio::InitAsioStaticData() - AsioGetBufferSize() was successful: Minimum Size: " +
          Num(asio_.minSize) + ", Maximum Size: " + Num(asio_.maxSize) + ", Preferred Size: " +
          Num(asio_.preferredSize) + ", Granularity: " + Num(asio_.granularity),
      FILLOG);

  // Whatever the card rate, the engine side stays at 48000 Hz with 480-frame recorded blocks; the
  // resamplers bridge the difference.
  if (audioBuffer_) {
    audioBuffer_->SetRecordingSampleRate(48000);
    audioBuffer_->SetPlayoutSampleRate(48000);
    audioBuffer_->SetRecordedSamples(480);
  }

  // When the driver supports it, ProcessBuffer calls ASIOOutputReady after every buffer it writes.
  if (ASIOOutputReady() == ASE_OK) {
    asio_.postOutput = true;
    Log(sev::Info, "AudioDeviceWindowsAsio::InitAsioStaticData() - ASIOOutputReady() is supported", FILLOG);
  } else {
    asio_.postOutput = false;
    Log(sev::Info, "AudioDeviceWindowsAsio::InitAsioStaticData() - ASIOOutputReady() is not supported", FILLOG);
  }
  return 0;
}

void AudioDeviceWindowsAsio::CreateResamplers() {
  // Old states are released before new ones are made. Both convert two interleaved channels at
  // quality 3: capture from 44100 to 48000 Hz, playout from 48000 to 44100 Hz.
  outputResampler_.reset();
  inputResampler_.reset();
  int err = 0;
  inputResampler_.reset(speex_resampler_init(2, 44100, 48000, 3, &err));
  outputResampler_.reset(speex_resampler_init(2, 48000, 44100, 3, &err));
  // Clears the carried playout frames and fraction, which belong to the old output resampler's
  // stream.
  pending48kFrames_ = pending48kOffset_ = 0;
  playRemainder_ = 0;
}

ASIOError AudioDeviceWindowsAsio::CreateAsioBuffers() {
  // Each direction is clamped to 0..kMaxChannelsPerDirection (32), so inputs plus outputs fit the
  // 64 entries of bufferInfos. Inputs take positions 0..inputs-1 and outputs follow. Example: a
  // driver with 2 inputs and 40 outputs gets positions 0-1 for inputs and 2-33 for 32 outputs.
  long inputs = std::min<long>(std::max<long>(asio_.inputChannels, 0), kMaxChannelsPerDirection);
  long outputs = std::min<long>(std::max<long>(asio_.outputChannels, 0), kMaxChannelsPerDirection);
  for (long i = 0; i < inputs; ++i) {
    asio_.bufferInfos[i] = ASIOBufferInfo{};
    asio_.bufferInfos[i].isInput = 1;
    asio_.bufferInfos[i].channelNum = i;
  }
  for (long i = 0; i < outputs; ++i) {
    asio_.bufferInfos[inputs + i] = ASIOBufferInfo{};
    asio_.bufferInfos[inputs + i].isInput = 0;
    asio_.bufferInfos[inputs + i].channelNum = i;
  }

  // At most 10 ms where the driver lets us choose; a driver that serves one
  // size only (its period) gets that size, as smaller buffers would only
  // run several times back to back within its period.
  long limit = static_cast<long>(asio_.sampleRate * 10 / 1000);
  long size;
  if (asio_.preferredSize <= limit) {
    size = asio_.preferredSize;
  } else if (asio_.minSize == asio_.maxSize && asio_.preferredSize == asio_.maxSize) {
    size = asio_.preferredSize;
  } else if (asio_.granularity <= 0) {
    size = 256;
  } else {
    size = limit / asio_.granularity * asio_.granularity;
  }

  Log(sev::Info, "AudioDeviceWindowsAsio::CreateAsioBuffers() - Calling ASIOCreateBuffers() with buffer size " + Num(size),
      FILLOG);
  // No buffer of the last creation is used from here on.
  asio_.inputBuffers = asio_.outputBuffers = 0;
  bufferSize_ = 0;
  // The callbacks_ table passed here is what connects the driver's thread to BufferSwitch and
  // AsioMessages.
  ASIOError e = ASIOCreateBuffers(asio_.bufferInfos, inputs + outputs, size, &callbacks_);
  if (e != ASE_OK) {
    Log(sev::Error,
        "AudioDeviceWindowsAsio::CreateAsioBuffers() - Calling ASIOCreateBuffers() returned error " + Num(e), FILLOG);
    return e;
  }
  // Sizes outside what the audio path holds are refused rather than
  // overrunning its blocks.
  if (size < 0 || size > kMaxFrames) {
    Log(sev::Error, "AudioDeviceWindowsAsio::CreateAsioBuffers() - Buffer size out of range: " + Num(size), FILLOG);
    ASIODisposeBuffers();
    return ASE_InvalidMode;
  }
  // Counts are published only for a size that passed, so SelectDefaultChannels and GetChannelNames
  // see no positions after a failure above this point.
  bufferSize_ = size;
  asio_.inputBuffers = inputs;
  asio_.outputBuffers = outputs;

  // channelInfos mirrors bufferInfos position by position; the sample type that the callback path
  // converts with comes from here.
  for (long i = 0; i < inputs + outputs; ++i) {
    asio_.channelInfos[i] = ASIOChannelInfo{};
    asio_.channelInfos[i].channel = asio_.bufferInfos[i].channelNum;
    asio_.channelInfos[i].isInput = asio_.bufferInfos[i].isInput;
    e = ASIOGetChannelInfo(&asio_.channelInfos[i]);
    if (e != ASE_OK) {
      Log(sev::Error, "AudioDeviceWindowsAsio::CreateAsioBuffers() - ASIOGetChannelInfo() failed", FILLOG);
      return e;
    }
  }

  e = ASIOGetLatencies(&asio_.inputLatency, &asio_.outputLatency);
  if (e != ASE_OK) {
    Log(sev::Error,
        "AudioDeviceWindowsAsio::CreateAsioBuffers() - Calling ASIOGetLatencies() returned error " + Num(e), FILLOG);
    return e;
  }
  Log(sev::Info,
      "AudioDeviceWindowsAsio::CreateAsioBuffers() - Successfully called ASIOGetLatencies (input latency: " +
          Num(asio_.inputLatency) + ", output latency: " + Num(asio_.outputLatency) + ")",
      FILLOG);
  return ASE_OK;
}

void AudioDeviceWindowsAsio::SelectDefaultChannels() {
  int inLeft = -1, inRight = -1, outLeft = -1, outRight = -1;
  // Walks positions in bufferInfos order (inputs first) and takes the first two of each direction.
  // Example: 1 input and 4 outputs give input 0 on both sides and outputs 1 and 2.
  long total = asio_.inputBuffers + asio_.outputBuffers;
  for (long p = 0; p < total; ++p) {
    if (asio_.bufferInfos[p].isInput) {
      if (inLeft < 0) {
        inLeft = static_cast<int>(p);
      } else if (inRight < 0) {
        inRight = static_cast<int>(p);
      }
    } else {
      if (outLeft < 0) {
        outLeft = static_cast<int>(p);
      } else if (outRight < 0) {
        outRight = static_cast<int>(p);
      }
    }
  }
  // A direction with one channel uses it on both sides; one with none stays
  // unset (-1): silence is captured, nothing is played.
  if (inRight < 0) inRight = inLeft;
  if (outRight < 0) outRight = outLeft;
  // Taken because the buffer switch reads the four positions under the same lock.
  boost::unique_lock<boost::recursive_timed_mutex> lock(asioMutex_);
  inputLeft_ = inLeft;
  inputRight_ = inRight;
  outputLeft_ = outLeft;
  outputRight_ = outRight;
}

}  // namespace webrtc
