// The host layer over the registry file and dlopen, with the test driver.
#include "audio_device/asio_drivers.h"

#include <gtest/gtest.h>

#include "tests/audio_device/audio_test_helpers.h"

using namespace bm::test;

namespace {

// getDriverNames writes into buffers the caller supplies. This helper therefore passes max
// pointers to 32-byte arrays and turns the first n of them, n being the count returned, into
// strings.
std::vector<std::string> Names(AsioDrivers& drivers, long max) {
  std::vector<std::array<char, 32>> storage(static_cast<size_t>(max));
  std::vector<char*> names;
  for (auto& s : storage) names.push_back(s.data());
  long n = drivers.getDriverNames(names.data(), max);
  std::vector<std::string> out;
  for (long i = 0; i < n; ++i) out.push_back(names[i]);
  return out;
}

}  // namespace

// Entries without a class id, or whose library file is missing, are dropped, and the rest get
// consecutive indices 0 to 2. An entry with an empty description is listed under its key, and one
// whose class id cannot be parsed still appears.
TEST(AsioDriverList, KeepsUsableEntriesAndClosesUpTheIds) {
  TempDir dir;
  ScopedDriverRegistry registry({
      {"A", "Alpha", TestClassId(1), BM_TEST_DRIVER_PATH},
      {"B", "Beta", "", BM_TEST_DRIVER_PATH},                  // no clsid: left out
      {"C", "Gamma", TestClassId(3), dir.path() + "/no.so"},  // no library file: left out
      {"NoDescription", "", TestClassId(4), BM_TEST_DRIVER_PATH},
      {"E", "Epsilon", "not-a-class-id", BM_TEST_DRIVER_PATH},  // listed with a zero id
  });
  AsioDrivers drivers;
  EXPECT_EQ(drivers.asioGetNumDev(), 3);
  EXPECT_EQ(Names(drivers, 20), (std::vector<std::string>{"Alpha", "NoDescription", "Epsilon"}));
}

// With the registry path pointing at a file that does not exist, reading returns -1 and the list
// stays empty.
TEST(AsioDriverList, MissingRegistryFileGivesAnEmptyListAndMinusOne) {
  TempDir dir;
  ScopedEnv env(quvo::audio_device::kDriverRegistryEnv, dir.path() + "/absent.ini");
  AsioDrivers drivers;
  EXPECT_EQ(drivers.ReadRegistryDrivers(), -1);
  EXPECT_EQ(drivers.asioGetNumDev(), 0);
}

// A name must fit a 32-byte buffer with its terminator. Names of 31 characters pass whole;
// anything longer becomes its first 28 characters plus "...", which is again 31.
TEST(AsioDriverList, NamesOf31CharactersComeBackWholeLongerOnesAreCut) {
  std::string name31(31, 'x'), name32(32, 'y'), name40 = std::string(30, 'z') + "0123456789";
  ScopedDriverRegistry registry({{"A", name31, TestClassId(1), BM_TEST_DRIVER_PATH},
                                 {"B", name32, TestClassId(2), BM_TEST_DRIVER_PATH},
                                 {"C", name40, TestClassId(3), BM_TEST_DRIVER_PATH}});
  AsioDrivers drivers;
  auto names = Names(drivers, 20);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], name31);
  EXPECT_EQ(names[1], std::string(28, 'y') + "...");
  EXPECT_EQ(names[2], std::string(28, 'z') + "...");
  // Loading by the listed (cut) name finds the driver.
  EXPECT_TRUE(drivers.loadDriver(names[2].c_str()));
  EXPECT_EQ(drivers.currentIndex(), 2);
  ASIOExit();
}

// Of 25 entries only the first 20 are written, in registry order, as the 20th name "Driver 19"
// shows. The device count still says 25.
TEST(AsioDriverList, GetDriverNamesStopsAtTheMaximum) {
  std::vector<ScopedDriverRegistry::Entry> entries;
  for (int i = 0; i < 25; ++i) {
    entries.push_back({"K" + std::to_string(i), "Driver " + std::to_string(i), TestClassId(i + 1), BM_TEST_DRIVER_PATH});
  }
  ScopedDriverRegistry registry(entries);
  AsioDrivers drivers;
  EXPECT_EQ(drivers.asioGetNumDev(), 25);
  auto names = Names(drivers, 20);
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names[19], "Driver 19");
}

// Two entries share a description; loading by that description takes the first entry and creates
// only its instance.
TEST(AsioDriverList, SameDescriptionTwiceLoadsTheFirst) {
  ScopedDriverRegistry registry(
      {{"A", "Same", TestClassId(1), BM_TEST_DRIVER_PATH}, {"B", "Same", TestClassId(2), BM_TEST_DRIVER_PATH}});
  AsioDrivers drivers;
  EXPECT_EQ(drivers.asioGetNumDev(), 2);
  EXPECT_TRUE(drivers.loadDriver("Same"));
  EXPECT_EQ(drivers.currentIndex(), 0);
  EXPECT_NE(TestDriverInstance(TestClassId(1)), nullptr);
  EXPECT_EQ(TestDriverInstance(TestClassId(2)), nullptr);
  char name[32];
  EXPECT_TRUE(drivers.getCurrentDriverName(name));
  EXPECT_STREQ(name, "Same");
  // Removing the current driver destroys its instance and clears the name: the name is then
  // written as an empty string and false is returned. The global theAsioDriver pointer is reset by
  // hand so that later tests start with no driver.
  drivers.removeCurrentDriver();
  EXPECT_EQ(TestDriverInstance(TestClassId(1)), nullptr);
  EXPECT_FALSE(drivers.getCurrentDriverName(name));
  EXPECT_STREQ(name, "");
  theAsioDriver.store(nullptr);
}

// asioOpenDriver checks, in the order shown: a null out pointer, an index past the two entries, a
// driver that refuses to be created, and then a second open of an index that is already open.
TEST(AsioDriverList, OpenErrors) {
  TestDriverConfig refusing;
  refusing.failCreate = true;
  ScopedDriverRegistry registry(TestDrivers({TestDriverConfig{}, refusing}));
  AsioDrivers drivers;
  void* driver = nullptr;
  EXPECT_EQ(drivers.asioOpenDriver(0, nullptr), DRVERR_INVALID_PARAM);
  EXPECT_EQ(drivers.asioOpenDriver(7, &driver), DRVERR_DEVICE_NOT_FOUND);
  EXPECT_EQ(drivers.asioOpenDriver(1, &driver), DRVERR_LIBRARY_NOT_LOADED);
  EXPECT_EQ(drivers.asioOpenDriver(0, &driver), 0);
  EXPECT_NE(driver, nullptr);
  EXPECT_EQ(drivers.asioOpenDriver(0, &driver), DRVERR_DEVICE_ALREADY_OPEN);
  char name[8];
  EXPECT_EQ(drivers.asioGetDriverName(0, nullptr, 8), DRVERR_INVALID_PARAM);
  EXPECT_EQ(drivers.asioGetDriverName(9, name, 8), DRVERR_DEVICE_NOT_FOUND);
  EXPECT_EQ(drivers.asioCloseDriver(0), 0);
}

// After a failed load, the driver that was open before is put back: the index stays 0 and the
// global pointer is still set. An unknown name simply returns false.
TEST(AsioDriverList, FailedLoadRestoresTheDriverOpenBefore) {
  TestDriverConfig refusing;
  refusing.name = "Refusing";
  refusing.failCreate = true;
  TestDriverConfig good;
  good.name = "Good";
  ScopedDriverRegistry registry(TestDrivers({good, refusing}));
  AsioDrivers drivers;
  EXPECT_TRUE(drivers.loadDriver("Good"));
  EXPECT_FALSE(drivers.loadDriver("Refusing"));
  EXPECT_EQ(drivers.currentIndex(), 0);
  EXPECT_NE(theAsioDriver.load(), nullptr);
  EXPECT_FALSE(drivers.loadDriver("Unknown"));
  drivers.removeCurrentDriver();
  theAsioDriver.store(nullptr);
}

// With no driver, every call returns ASE_NotPresent and clears what it would fill in. Channel info
// gets name "None", group -1 and type 0; driver info gets "No ASIO Driver" and version 0; counts
// become 0 and buffer pointers become null. ASIOExit alone returns ASE_OK.
TEST(AsioFunctions, WithoutADriver) {
  theAsioDriver.store(nullptr);
  ASIOChannelInfo info;
  info.channelGroup = 5;
  info.type = 18;
  EXPECT_EQ(ASIOGetChannelInfo(&info), ASE_NotPresent);
  EXPECT_STREQ(info.name, "None");
  EXPECT_EQ(info.channelGroup, -1);
  EXPECT_EQ(info.type, 0);

  ASIODriverInfo driverInfo;
  driverInfo.driverVersion = 3;
  EXPECT_EQ(ASIOInit(&driverInfo), ASE_NotPresent);
  EXPECT_STREQ(driverInfo.name, "No ASIO Driver");
  EXPECT_EQ(driverInfo.driverVersion, 0);

  long a = 1, b = 1, c = 1, d = 1;
  EXPECT_EQ(ASIOGetChannels(&a, &b), ASE_NotPresent);
  EXPECT_EQ(a + b, 0);
  a = b = 1;
  EXPECT_EQ(ASIOGetLatencies(&a, &b), ASE_NotPresent);
  EXPECT_EQ(a + b, 0);
  a = b = 1;
  EXPECT_EQ(ASIOGetBufferSize(&a, &b, &c, &d), ASE_NotPresent);
  EXPECT_EQ(a + b + c + d, 0);
  ASIOBufferInfo buffers[2];
  int dummy;
  buffers[0].buffers[0] = buffers[1].buffers[1] = &dummy;
  ASIOCallbacks callbacks;
  EXPECT_EQ(ASIOCreateBuffers(buffers, 2, 64, &callbacks), ASE_NotPresent);
  EXPECT_EQ(buffers[0].buffers[0], nullptr);
  EXPECT_EQ(buffers[1].buffers[1], nullptr);
  double rate;
  EXPECT_EQ(ASIOStart(), ASE_NotPresent);
  EXPECT_EQ(ASIOStop(), ASE_NotPresent);
  EXPECT_EQ(ASIOCanSampleRate(48000), ASE_NotPresent);
  EXPECT_EQ(ASIOGetSampleRate(&rate), ASE_NotPresent);
  EXPECT_EQ(ASIOSetSampleRate(48000), ASE_NotPresent);
  EXPECT_EQ(ASIODisposeBuffers(), ASE_NotPresent);
  EXPECT_EQ(ASIOControlPanel(), ASE_NotPresent);
  EXPECT_EQ(ASIOOutputReady(), ASE_NotPresent);
  EXPECT_EQ(ASIOExit(), ASE_OK);
}

TEST(AsioFunctions, FailedInitClearsTheDriverAndCarriesItsMessage) {
  TestDriverConfig refusing;
  refusing.failInit = true;
  refusing.initError = "no card here";
  ScopedDriverRegistry registry(TestDrivers({refusing}));
  // GetAsioDrivers returns a shared list, so it is reread to pick up this registry before loading.
  AsioDrivers& drivers = GetAsioDrivers();
  ASSERT_EQ(drivers.ReadRegistryDrivers(), 0);
  ASSERT_TRUE(drivers.loadDriver("Test Driver"));
  ASIODriverInfo info;
  // A failed ASIOInit copies the driver's message into the info and clears the global pointer. The
  // drivers record still holds the instance, and the next loadDriver closes it.
  EXPECT_EQ(ASIOInit(&info), ASE_NotPresent);
  EXPECT_STREQ(info.errorMessage, "no card here");
  EXPECT_EQ(theAsioDriver.load(), nullptr);
  // The record still holds the open driver; the next load closes it.
  EXPECT_NE(TestDriverInstance(TestClassId(1)), nullptr);
  EXPECT_TRUE(drivers.loadDriver("Test Driver"));
  drivers.removeCurrentDriver();
  theAsioDriver.store(nullptr);
}

TEST(AsioFunctions, StopThatThrowsIsAFailedStop) {
  TestDriverConfig throwing;
  throwing.stopThrows = true;
  ScopedDriverRegistry registry(TestDrivers({throwing}));
  AsioDrivers& drivers = GetAsioDrivers();
  ASSERT_EQ(drivers.ReadRegistryDrivers(), 0);
  ASSERT_TRUE(drivers.loadDriver("Test Driver"));
  // A stop that throws inside the driver must come back as a non-OK code rather than leave the
  // call as an exception.
  EXPECT_NE(ASIOStop(), ASE_OK);
  drivers.removeCurrentDriver();
  theAsioDriver.store(nullptr);
}
