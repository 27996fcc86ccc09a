#pragma once
// The sound-card driver interface of this program. A driver is a shared
// library that exports one C function, kCreateSoundDriverSymbol, which
// creates the driver object for a 16-byte class id (one library may serve
// several classes). The host owns the object and gives it back with
// Release(), which frees it inside the library that made it.
//
// Threads: every operation but outputReady is called by the host on its own
// (owner) thread, never concurrently. After start() the driver calls the
// callbacks given to createBuffers on a thread of its own, until stop()
// returns; stop() must not return while a callback is still running.
#include <cstdint>

using ASIOError = long;
using ASIOBool = long;
using ASIOSampleRate = double;

// Results (0 means success for every call that returns an error code).
enum : ASIOError {
  ASE_OK = 0,
  ASE_SUCCESS = 0x3f4847a0,
  ASE_NotPresent = -1000,
  ASE_HWMalfunction = -999,
  ASE_InvalidParameter = -998,
  ASE_InvalidMode = -997,
  ASE_SPNotAdvancing = -996,
  ASE_NoClock = -995,
  ASE_NoMemory = -994,
};

// Sample types by number. Little-endian types are 16 and above.
enum ASIOSampleType : long {
  ASIOSTInt16MSB = 0,
  ASIOSTInt24MSB = 1,
  ASIOSTInt32MSB = 2,
  ASIOSTFloat32MSB = 3,
  ASIOSTFloat64MSB = 4,
  ASIOSTInt16LSB = 16,
  ASIOSTInt24LSB = 17,  // packed, three bytes per sample
  ASIOSTInt32LSB = 18,
  ASIOSTFloat32LSB = 19,
  ASIOSTFloat64LSB = 20,
};

struct ASIODriverInfo {
  long asioVersion = 0;
  long driverVersion = 0;
  char name[32] = {};
  char errorMessage[124] = {};
  void* sysRef = nullptr;  // always null: the program gives drivers no window
};

struct ASIOChannelInfo {
  long channel = 0;
  ASIOBool isInput = 0;
  ASIOBool isActive = 0;
  long channelGroup = 0;
  long type = 0;      // ASIOSampleType
  char name[32] = {};  // terminated
};

struct ASIOBufferInfo {
  ASIOBool isInput = 0;
  long channelNum = 0;
  void* buffers[2] = {nullptr, nullptr};  // the two halves, filled by the driver
};

// Not filled by this program's drivers; carried for the callback signature.
struct ASIOTime {
  double samplePosition = 0;
  double systemTime = 0;
  double sampleRate = 0;
  unsigned long flags = 0;
};

// Driver messages (selectors of asioMessage).
enum : long {
  kAsioSelectorSupported = 1,
  kAsioEngineVersion = 2,
  kAsioResetRequest = 3,  // also when the driver's sound system went away
  kAsioBufferSizeChange = 4,
  kAsioResyncRequest = 5,
  kAsioLatenciesChanged = 6,
  kAsioSupportsTimeInfo = 7,
  kAsioSupportsTimeCode = 8,
};

// Called by the driver on its own thread; plain functions without context.
struct ASIOCallbacks {
  void (*bufferSwitch)(long doubleBufferIndex, ASIOBool directProcess) = nullptr;
  void (*sampleRateDidChange)(ASIOSampleRate rate) = nullptr;
  long (*asioMessage)(long selector, long value, void* message, double* opt) = nullptr;
  ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, long doubleBufferIndex, ASIOBool directProcess) = nullptr;
};

// The driver object.
class IASIO {
 public:
  // Connects to the sound system; false on failure (getErrorMessage says why).
  virtual ASIOBool init(void* sysHandle) = 0;
  virtual void getDriverName(char* name) = 0;  // at most 32 bytes with the terminator
  virtual long getDriverVersion() = 0;
  virtual void getErrorMessage(char* string) = 0;  // at most 124 bytes with the terminator
  virtual ASIOError start() = 0;
  virtual ASIOError stop() = 0;
  virtual ASIOError getChannels(long* numInputChannels, long* numOutputChannels) = 0;
  virtual ASIOError getLatencies(long* inputLatency, long* outputLatency) = 0;
  virtual ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) = 0;
  virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
  virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
  virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
  // Fills type and name of info->channel in the direction info->isInput.
  virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
  // Fills both halves of every entry (bufferSize frames each) and keeps the
  // callbacks until disposeBuffers.
  virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                  ASIOCallbacks* callbacks) = 0;
  virtual ASIOError disposeBuffers() = 0;
  virtual ASIOError controlPanel() = 0;
  // May be called from the callback thread. ASE_OK only when the driver
  // wants to be told.
  virtual ASIOError outputReady() = 0;
  // Frees the object (inside the library that created it).
  virtual void Release() = 0;

 protected:
  virtual ~IASIO() = default;
};

// The one exported function of a driver library:
//   extern "C" IASIO* BmCreateSoundDriver(const unsigned char classId[16]);
// Returns null when the library does not serve that class.
using CreateSoundDriverFunction = IASIO* (*)(const unsigned char* classId);
inline constexpr const char* kCreateSoundDriverSymbol = "BmCreateSoundDriver";
