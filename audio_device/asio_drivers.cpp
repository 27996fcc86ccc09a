/*
 * Hosts sound-card drivers. The list reads the driver registry into records, the loader opens one
 * record at a time by loading its library and calling its create function, and the ASIO* functions
 * forward each operation to the driver in theAsioDriver. loadDriver has to succeed before ASIOInit
 * can; ASIOExit closes the driver through the loader. No library is unloaded here.
 */
#include "audio_device/asio_drivers.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "audio_device/driver_registry.h"
#include "common/logging.h"

using quvo::logging::Log;
namespace sev = quvo::logging;

// Set by loadDriver and cleared by a failed ASIOInit and by ASIOExit; every ASIO* function reads
// it once and works on that value.
std::atomic<IASIO*> theAsioDriver{nullptr};

namespace {

bool FileExists(const std::string& path) {
  struct stat st;
  // Only regular files count: an empty path, a missing one or a folder is treated as absent, and
  // the registry entry is skipped.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void CopyTerminated(char* dest, size_t size, const char* src) {
  if (size == 0) return;
  // snprintf cuts to size-1 characters and terminates, so the fixed char fields of the info
  // structs stay terminated.
  std::snprintf(dest, size, "%s", src);
}

}  // namespace

AsioDriverList::AsioDriverList() {
  Log(sev::Info, "AsioDriverList::AsioDriverList()", FILLOG);
  ReadRegistryDrivers();
}

AsioDriverList::~AsioDriverList() {
  for (auto& record : records_) asioCloseDriver(record.drvID);
}

int AsioDriverList::ReadRegistryDrivers() {
  Log(sev::Info, "AsioDriverList::ReadRegistryDrivers()", FILLOG);
  // Checked before clearing, because records_.clear() would lose the asiodrv pointer and library
  // handle of an open driver.
  for (const auto& record : records_) {
    if (record.asiodrv) {
      Log(sev::Warning,
          "AsioDriverList::ReadRegistryDrivers() - A driver is open; the list is kept as it is", FILLOG);
      return 0;
    }
  }
  records_.clear();
  numdrv_ = 0;

  std::string error;
  auto keys = quvo::audio_device::ReadDriverRegistry(&error);
  if (!keys) {
    Log(sev::Error, "AsioDriverList::ReadRegistryDrivers() - RegOpenKey failed, Error Message: " + error, FILLOG);
    return -1;
  }
  Log(sev::Info, "AsioDriverList::ReadRegistryDrivers() - RegOpenKey was successful", FILLOG);
  for (const auto& key : *keys) {
    Log(sev::Info, "asiolist.cpp:newDrvStruct()", FILLOG);
    auto clsidText = key.values.find("clsid");
    // Entries without a clsid value are skipped without a log line, and so are those whose path is
    // missing or not a regular file.
    if (clsidText == key.values.end()) continue;
    Log(sev::Info, "asiolist.cpp:findDrvPath()", FILLOG);
    auto path = key.values.find("path");
    if (path == key.values.end() || !FileExists(path->second)) continue;

    AsioDriverRecord record;
    // drvID is the index among accepted entries, so ids run 0..n-1 without gaps even when entries
    // are skipped; loadDriver's loop uses i as the id.
    record.drvID = static_cast<int>(records_.size());
    // A clsid text that does not parse leaves the default id, and the record is still listed.
    if (auto id = quvo::audio_device::ParseClassId(clsidText->second)) record.clsid = *id;
    // Paths are cut to 511 and names to 127 characters; a key without a description is listed
    // under its key name.
    record.dllpath = path->second.substr(0, 511);
    auto description = key.values.find("description");
    std::string name = description != key.values.end() ? description->second : key.keyName;
    record.drvname = name.substr(0, 127);
    records_.push_back(std::move(record));
  }
  numdrv_ = static_cast<long>(records_.size());
  return 0;
}

long AsioDriverList::asioGetNumDev() {
  Log(sev::Info, "AsioDriverList::asioGetNumDev()", FILLOG);
  return numdrv_;
}

AsioDriverRecord* AsioDriverList::GetDrvStruct(int id) {
  Log(sev::Info, "asiolist.cpp:getDrvStruct()", FILLOG);
  for (auto& record : records_) {
    if (record.drvID == id) return &record;
  }
  return nullptr;
}

long AsioDriverList::asioOpenDriver(int id, void** driver) {
  Log(sev::Info, "AsioDriverList::asioOpenDriver()", FILLOG);
  if (!driver) return DRVERR_INVALID_PARAM;
  AsioDriverRecord* record = GetDrvStruct(id);
  if (!record) return DRVERR_DEVICE_NOT_FOUND;
  if (record->asiodrv) return DRVERR_DEVICE_ALREADY_OPEN;

  // A handle kept from an earlier open, even a failed one, is reused instead of loading the
  // library again.
  void* library = record->library ? record->library : ::dlopen(record->dllpath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    Log(sev::Error, std::string("AsioDriverList::asioOpenDriver() - dlopen failed: ") + (why ? why : ""), FILLOG);
    return DRVERR_LIBRARY_NOT_LOADED;
  }
  auto create = reinterpret_cast<CreateSoundDriverFunction>(::dlsym(library, kCreateSoundDriverSymbol));
  // A library without the exported symbol is handled like one that serves no class: both end in
  // DRVERR_LIBRARY_NOT_LOADED, with the handle kept.
  IASIO* created = create ? create(record->clsid.data()) : nullptr;
  if (!created) {
    Log(sev::Error, "AsioDriverList::asioOpenDriver() - the library created no driver for this class id", FILLOG);
    record->library = library;
    return DRVERR_LIBRARY_NOT_LOADED;
  }
  record->asiodrv = created;
  record->library = library;  // kept for the record's life
  *driver = created;
  return 0;
}

long AsioDriverList::asioCloseDriver(int id) {
  Log(sev::Info, "AsioDriverList::asioCloseDriver()", FILLOG);
  AsioDriverRecord* record = GetDrvStruct(id);
  if (record && record->asiodrv) {
    record->asiodrv->Release();
    record->asiodrv = nullptr;
    // The library stays mapped (record->library is kept and reused by the
    // next open): a sound system's client library may leave threads behind
    // that still run code of the driver library for a moment.
  }
  return 0;
}

long AsioDriverList::asioGetDriverName(int id, char* name, int size) {
  Log(sev::Info, "AsioDriverList::asioGetDriverName()", FILLOG);
  if (!name) return DRVERR_INVALID_PARAM;
  AsioDriverRecord* record = GetDrvStruct(id);
  if (!record) return DRVERR_DEVICE_NOT_FOUND;
  if (size <= 0) return DRVERR_INVALID_PARAM;
  // A name shorter than size is copied with its terminator; otherwise size-4 characters are kept
  // and "..." plus terminator fills the last four bytes. With size 8 and "LongDriverName" the
  // result is "Long...". Sizes 1 to 3 give an empty string.
  if (static_cast<int>(record->drvname.size()) < size) {
    std::memcpy(name, record->drvname.c_str(), record->drvname.size() + 1);
  } else if (size >= 4) {
    std::memcpy(name, record->drvname.data(), size - 4);
    std::memcpy(name + size - 4, "...", 4);
  } else {
    name[0] = '\0';
  }
  return 0;
}

AsioDrivers::AsioDrivers() = default;

AsioDrivers::~AsioDrivers() { removeCurrentDriver(); }

bool AsioDrivers::getCurrentDriverName(char* name) {
  Log(sev::Info, "AsioDrivers::getCurrentDriverName()", FILLOG);
  // Names are fetched into 32 bytes, so a name of 32 characters or more comes back cut and ending
  // in "...".
  if (curIndex_ >= 0) return asioGetDriverName(static_cast<int>(curIndex_), name, 32) == 0;
  name[0] = '\0';
  return false;
}

long AsioDrivers::getDriverNames(char** names, long max) {
  Log(sev::Info, "AsioDrivers::getDriverNames()", FILLOG);
  // The count is capped by max, and ids 0..count-1 are used directly because drvID equals the
  // record's index.
  long count = std::min(numdrv_, max);
  for (long i = 0; i < count; ++i) asioGetDriverName(static_cast<int>(i), names[i], 32);
  return count;
}

bool AsioDrivers::loadDriver(const char* name) {
  Log(sev::Info, "AsioDrivers::loadDriver()", FILLOG);
  if (!name) return false;
  // The comparison uses the 32-byte form, so a long name matches only as getDriverNames returned
  // it, "..." included.
  char dname[64] = {};
  char curName[64] = {};
  for (long i = 0; i < numdrv_; ++i) {
    if (asioGetDriverName(static_cast<int>(i), dname, 32) != 0) continue;
    if (std::strcmp(name, dname) != 0) continue;
    curName[0] = '\0';
    // The current name is saved first, so a failed open can bring the previous driver back; it is
    // then closed, because an open record refuses a second open, even of the same driver.
    getCurrentDriverName(curName);
    removeCurrentDriver();
    void* driver = nullptr;
    if (asioOpenDriver(static_cast<int>(i), &driver) == 0) {
      theAsioDriver.store(static_cast<IASIO*>(driver));
      curIndex_ = i;
      return true;
    }
    theAsioDriver.store(nullptr);
    // Reopens the previous driver unless it is the one that just failed; this nests one level
    // only, since curIndex_ is -1 by then and the inner call's curName stays empty. The result
    // stays false.
    if (curName[0] != '\0' && std::strcmp(dname, curName) != 0) loadDriver(curName);
    return false;
  }
  return false;
}

void AsioDrivers::removeCurrentDriver() {
  Log(sev::Info, "AsioDrivers::removeCurrentDriver()", FILLOG);
  if (curIndex_ != -1) asioCloseDriver(static_cast<int>(curIndex_));
  curIndex_ = -1;
}

AsioDrivers& GetAsioDrivers() {
  // Never destroyed: drivers may still be referenced during exit.
  static AsioDrivers* instance = new AsioDrivers();
  return *instance;
}

// --- The driver functions ---------------------------------------------------

ASIOError ASIOInit(ASIODriverInfo* info) {
  // Name and version are reset first, so a failed init reports "No ASIO Driver" and version 0.
  info->driverVersion = 0;
  CopyTerminated(info->name, sizeof(info->name), "No ASIO Driver");
  IASIO* driver = theAsioDriver.load();
  if (!driver) return ASE_NotPresent;
  // A driver that fails init is dropped from theAsioDriver but stays open in the loader until
  // removeCurrentDriver or the next loadDriver.
  if (!driver->init(info->sysRef)) {
    char message[124] = {};
    driver->getErrorMessage(message);
    message[sizeof(message) - 1] = '\0';
    CopyTerminated(info->errorMessage, sizeof(info->errorMessage), message);
    theAsioDriver.store(nullptr);
    return ASE_NotPresent;
  }
  CopyTerminated(info->errorMessage, sizeof(info->errorMessage), "No ASIO Driver Error");
  char name[32] = {};
  driver->getDriverName(name);
  name[sizeof(name) - 1] = '\0';
  CopyTerminated(info->name, sizeof(info->name), name);
  info->driverVersion = driver->getDriverVersion();
  return ASE_OK;
}

ASIOError ASIOExit() {
  // The loader releases the driver and resets curIndex_; the store then clears the pointer, also
  // when it was already null.
  if (theAsioDriver.load()) GetAsioDrivers().removeCurrentDriver();
  theAsioDriver.store(nullptr);
  return ASE_OK;
}

ASIOError ASIOStart() {
  IASIO* driver = theAsioDriver.load();
  return driver ? driver->start() : ASE_NotPresent;
}

ASIOError ASIOStop() {
  IASIO* driver = theAsioDriver.load();
  if (!driver) return ASE_NotPresent;
  // Any exception thrown by the driver's stop is caught here and reported as ASE_HWMalfunction.
  try {
    ASIOError result = driver->stop();
    Log(sev::Info, "ASIOStop() - theAsioDriver->stop() finished with " + std::to_string(result), FILLOG);
    return result;
  } catch (...) {
    Log(sev::Error, "ASIOStop() - An exception was thrown when trying to stop the ASIO driver.", FILLOG);
    return ASE_HWMalfunction;
  }
}

ASIOError ASIOGetChannels(long* numInputChannels, long* numOutputChannels) {
  IASIO* driver = theAsioDriver.load();
  // Out values are zeroed without a driver, so a caller that reads them after ASE_NotPresent sees
  // no channels.
  if (!driver) {
    *numInputChannels = *numOutputChannels = 0;
    return ASE_NotPresent;
  }
  return driver->getChannels(numInputChannels, numOutputChannels);
}

ASIOError ASIOGetLatencies(long* inputLatency, long* outputLatency) {
  IASIO* driver = theAsioDriver.load();
  if (!driver) {
    *inputLatency = *outputLatency = 0;
    return ASE_NotPresent;
  }
  return driver->getLatencies(inputLatency, outputLatency);
}

ASIOError ASIOGetBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) {
  IASIO* driver = theAsioDriver.load();
  if (!driver) {
    *minSize = *maxSize = *preferredSize = *granularity = 0;
    return ASE_NotPresent;
  }
  return driver->getBufferSize(minSize, maxSize, preferredSize, granularity);
}

ASIOError ASIOCanSampleRate(ASIOSampleRate sampleRate) {
  IASIO* driver = theAsioDriver.load();
  return driver ? driver->canSampleRate(sampleRate) : ASE_NotPresent;
}

ASIOError ASIOGetSampleRate(ASIOSampleRate* currentRate) {
  IASIO* driver = theAsioDriver.load();
  return driver ? driver->getSampleRate(currentRate) : ASE_NotPresent;
}

ASIOError ASIOSetSampleRate(ASIOSampleRate sampleRate) {
  IASIO* driver = theAsioDriver.load();
  return driver ? driver->setSampleRate(sampleRate) : ASE_NotPresent;
}

ASIOError ASIOGetChannelInfo(ASIOChannelInfo* info) {
  IASIO* driver = theAsioDriver.load();
  if (!driver) {
    info->channelGroup = -1;
    info->type = 0;
    CopyTerminated(info->name, sizeof(info->name), "None");
    return ASE_NotPresent;
  }
  ASIOError result = driver->getChannelInfo(info);
  info->name[sizeof(info->name) - 1] = '\0';
  return result;
}

ASIOError ASIOCreateBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) {
  IASIO* driver = theAsioDriver.load();
  if (!driver) {
    // Both halves of every entry are nulled, so the caller finds no buffer pointers after a
    // failure.
    for (long i = 0; i < numChannels; ++i) bufferInfos[i].buffers[0] = bufferInfos[i].buffers[1] = nullptr;
    return ASE_NotPresent;
  }
  return driver->createBuffers(bufferInfos, numChannels, bufferSize, callbacks);
}

ASIOError ASIODisposeBuffers() {
  IASIO* driver = theAsioDriver.load();
  return driver ? driver->disposeBuffers() : ASE_NotPresent;
}

ASIOError ASIOControlPanel() {
  IASIO* driver = theAsioDriver.load();
  return driver ? driver->controlPanel() : ASE_NotPresent;
}

ASIOError ASIOOutputReady() {
  IASIO* driver = theAsioDriver.load();
  return driver ? driver->outputReady() : ASE_NotPresent;
}
