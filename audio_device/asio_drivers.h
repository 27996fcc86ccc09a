#pragma once
// The driver host layer: the list of registered drivers (AsioDriverList),
// the loader that keeps at most one driver open (AsioDrivers) and the
// process-wide pointer to the open driver (theAsioDriver).
//
// Threads: the list and the loader are used by the sound-card device on its
// caller's or owner thread, one call at a time, and carry no lock. Only
// theAsioDriver is read from the driver's callback thread (ASIOOutputReady),
// so it is atomic.
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "audio_device/asio_driver_interface.h"

// Error codes of the list (the driver interface's own codes are passed on).
enum : long {
  DRVERR_INVALID_PARAM = -5001,
  DRVERR_DEVICE_ALREADY_OPEN = -5002,
  DRVERR_DEVICE_NOT_FOUND = -5003,
  DRVERR_LIBRARY_NOT_LOADED = -5004,  // dlopen or the create function failed
};

struct AsioDriverRecord {
  int drvID = 0;                          // position in the list, from 0
  std::array<unsigned char, 16> clsid{};  // all zero when the text did not convert
  std::string dllpath;
  std::string drvname;  // at most 127 characters
  IASIO* asiodrv = nullptr;    // the open driver, or null
  void* library = nullptr;     // dlopen handle while the driver is open
};

class AsioDriverList {
 public:
  AsioDriverList();
  virtual ~AsioDriverList();
  AsioDriverList(const AsioDriverList&) = delete;
  AsioDriverList& operator=(const AsioDriverList&) = delete;

  // 0 when a registry file was read, -1 when none could be opened. Re-read
  // only while no driver is open (open drivers would be dropped otherwise:
  // a re-read with an open driver keeps the old list and returns 0).
  int ReadRegistryDrivers();

  long asioGetNumDev();
  long asioOpenDriver(int id, void** driver);
  long asioCloseDriver(int id);
  long asioGetDriverName(int id, char* name, int size);

 protected:
  AsioDriverRecord* GetDrvStruct(int id);

  std::vector<AsioDriverRecord> records_;
  long numdrv_ = 0;
};

class AsioDrivers : public AsioDriverList {
 public:
  AsioDrivers();
  ~AsioDrivers() override;

  // name: 32 bytes.
  bool getCurrentDriverName(char* name);
  // names: max buffers of 32 bytes each.
  long getDriverNames(char** names, long max);
  bool loadDriver(const char* name);
  void removeCurrentDriver();

  long currentIndex() const { return curIndex_; }

 private:
  unsigned long connID_ = 0;  // kept for the interface; unused here
  long curIndex_ = -1;
};

// The one loader of the process, created on first use (not during static
// initialisation, so that the registry is read after the program set up its
// logging and environment) and kept until the program ends.
AsioDrivers& GetAsioDrivers();

// The open driver, or null.
extern std::atomic<IASIO*> theAsioDriver;

// One function per driver operation; without an open driver they return
// ASE_NotPresent after setting their out values as documented.
ASIOError ASIOInit(ASIODriverInfo* info);
ASIOError ASIOExit();
ASIOError ASIOStart();
ASIOError ASIOStop();
ASIOError ASIOGetChannels(long* numInputChannels, long* numOutputChannels);
ASIOError ASIOGetLatencies(long* inputLatency, long* outputLatency);
ASIOError ASIOGetBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity);
ASIOError ASIOCanSampleRate(ASIOSampleRate sampleRate);
ASIOError ASIOGetSampleRate(ASIOSampleRate* currentRate);
ASIOError ASIOSetSampleRate(ASIOSampleRate sampleRate);
ASIOError ASIOGetChannelInfo(ASIOChannelInfo* info);
ASIOError ASIOCreateBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks);
ASIOError ASIODisposeBuffers();
ASIOError ASIOControlPanel();
ASIOError ASIOOutputReady();
