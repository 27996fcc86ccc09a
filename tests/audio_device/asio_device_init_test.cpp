// Initialisation of the sound-card device: driver list and choice, fall-back
// over failing drivers, sample rate and buffer size.
#include <gtest/gtest.h>

#include "audio_device/asio_drivers.h"
#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_windows_asio.h"
#include "tests/audio_device/audio_test_helpers.h"

using namespace bm::test;
using webrtc::AudioDeviceWindowsAsio;

namespace {

// Each driver here gets only a name and has its timer turned off. The raw-file test in the module
// tests uses the same setting and then moves its driver on by calling Tick itself.
TestDriverConfig Named(const std::string& name) {
  TestDriverConfig c;
  c.name = name;
  c.timer = false;
  return c;
}

}  // namespace

// The default driver is the one named exactly "ASIO4ALL v2", here at index 1, and it is also the
// first selection. Once it is marked unavailable, the default drops to index 0. The lowercase
// spelling in the second block does not match, and an empty registry gives -1 with a placeholder
// name.
TEST(AsioDeviceInit, DefaultDriverPrefersTheNamedOneWhenAvailable) {
  {
    ScopedDriverRegistry registry(TestDrivers({Named("One"), Named("ASIO4ALL v2"), Named("Three")}));
    AudioDeviceWindowsAsio device(1);
    EXPECT_EQ(device.GetDefaultDriver(), 1);
    EXPECT_EQ(device.GetSelectedDriver(), 1);
    device.MarkDriverUnavailable(1);
    EXPECT_EQ(device.GetDefaultDriver(), 0);
  }
  {
    ScopedDriverRegistry registry(TestDrivers({Named("One"), Named("asio4all v2")}));
    AudioDeviceWindowsAsio device(1);
    EXPECT_EQ(device.GetDefaultDriver(), 0);
  }
  {
    ScopedDriverRegistry registry(std::vector<ScopedDriverRegistry::Entry>{});
    AudioDeviceWindowsAsio device(1);
    EXPECT_EQ(device.GetDefaultDriver(), -1);
    EXPECT_EQ(device.GetSelectedDriverName(), "No valid driver selected");
  }
}

// With no driver at all, Init reports a single failure with index -1 to the observer and returns
// -1, and playout cannot start afterwards.
TEST(AsioDeviceInit, NoUsableDriverReportsMinusOne) {
  ScopedDriverRegistry registry(std::vector<ScopedDriverRegistry::Entry>{});
  EXPECT_FALSE(AudioDeviceWindowsAsio::AsioDriversAreAvailable());
  AudioDeviceWindowsAsio device(1);
  EventLog events;
  device.SetObserver(&events);
  EXPECT_EQ(device.Init(), -1);
  EXPECT_EQ(events.events(), std::vector<std::string>{"failed -1"});
  EXPECT_EQ(device.StartPlayout(), -1);
}

// Init starts from the selected index 0. Each driver whose initialisation fails is reported as
// "failed <index>", marked unavailable and passed over, so the third driver is the one left
// running.
TEST(AsioDeviceInit, FallsBackOverDriversThatFailToInitialise) {
  auto first = Named("First"), second = Named("Second"), third = Named("Third");
  first.failInit = second.failInit = true;
  ScopedDriverRegistry registry(TestDrivers({first, second, third}));
  ASSERT_TRUE(AudioDeviceWindowsAsio::AsioDriversAreAvailable());
  AudioDeviceWindowsAsio device(1);
  webrtc::AudioDeviceBuffer buffer;
  device.AttachAudioBuffer(&buffer);
  EventLog events;
  device.SetObserver(&events);
  EXPECT_EQ(device.GetSelectedDriver(), 0);
  EXPECT_EQ(device.Init(), 0);
  EXPECT_EQ(events.events(), (std::vector<std::string>{"failed 0", "failed 1"}));
  EXPECT_EQ(device.InitPlayout(), 0);
  // InitPlayout alone adds no event: "initialized" is reported only once recording has been set up
  // as well.
  EXPECT_EQ(events.events().size(), 2u);
  EXPECT_EQ(device.InitRecording(), 0);
  EXPECT_EQ(events.events(), (std::vector<std::string>{"failed 0", "failed 1", "initialized"}));
  auto* list = device.GetAvailableDrivers();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_FALSE((*list)[0].available);
  EXPECT_FALSE((*list)[1].available);
  EXPECT_TRUE((*list)[2].available);
  EXPECT_EQ(device.GetSelectedDriver(), 2);
  EXPECT_EQ(device.GetSelectedDriverName(), "Third");
  // TestDrivers numbers class ids from 1 by position, so the third driver is TestClassId(3).
  // Terminate must destroy its instance.
  EXPECT_NE(TestDriverInstance(TestClassId(3)), nullptr);
  EXPECT_EQ(device.Terminate(), 0);
  EXPECT_FALSE(device.Initialized());
  EXPECT_EQ(TestDriverInstance(TestClassId(3)), nullptr);
}

// When every driver fails, each index is reported in turn and the search ends with "failed -1",
// leaving no driver available.
TEST(AsioDeviceInit, EveryDriverFailingEndsWithMinusOne) {
  auto first = Named("First"), second = Named("Second");
  first.failInit = second.failInit = true;
  ScopedDriverRegistry registry(TestDrivers({first, second}));
  AudioDeviceWindowsAsio device(1);
  EventLog events;
  device.SetObserver(&events);
  EXPECT_EQ(device.Init(), -1);
  EXPECT_EQ(events.events(), (std::vector<std::string>{"failed 0", "failed 1", "failed -1"}));
  EXPECT_FALSE(device.AnyDriverAvailable());
}

// A driver that cannot be created is marked unavailable. Init still returns -1 at once, with no
// event, and keeps the selection at 0 instead of going on to "Good".
TEST(AsioDeviceInit, ADriverThatCannotBeLoadedIsMarkedWithoutTryingAnother) {
  auto broken = Named("Broken"), good = Named("Good");
  broken.failCreate = true;
  ScopedDriverRegistry registry(TestDrivers({broken, good}));
  AudioDeviceWindowsAsio device(1);
  EventLog events;
  device.SetObserver(&events);
  EXPECT_EQ(device.Init(), -1);
  EXPECT_TRUE(events.events().empty());
  EXPECT_FALSE((*device.GetAvailableDrivers())[0].available);
  EXPECT_EQ(device.GetSelectedDriver(), 0);
  // The owner's choice brings the good one.
  device.SelectAsioDriver(1);
  EXPECT_EQ(device.Init(), 0);
  device.Terminate();
}

// An index below 0, or at or past the driver count, is ignored and the earlier selection stays.
TEST(AsioDeviceInit, SelectAsioDriverRefusesIndicesOutOfRange) {
  ScopedDriverRegistry registry(TestDrivers({Named("One"), Named("Two")}));
  AudioDeviceWindowsAsio device(1);
  device.SelectAsioDriver(-1);
  EXPECT_EQ(device.GetSelectedDriver(), 0);
  device.SelectAsioDriver(2);
  EXPECT_EQ(device.GetSelectedDriver(), 0);
  device.SelectAsioDriver(1);
  EXPECT_EQ(device.GetSelectedDriver(), 1);
}

// Only 44100 is offered, so the card stays at that rate and resamplers are used. The buffer is 441
// frames, which is 10 ms at 44100, although the driver prefers 1024 and allows any step of 1.
TEST(AsioDeviceInit, ACardAt44100ThatRefuses48000IsResampled) {
  auto card = Named("Card");
  card.rates = {44100};
  card.rate = 44100;
  card.preferredSize = 1024;
  card.granularity = 1;
  ScopedDriverRegistry registry(TestDrivers({card}));
  AudioDeviceWindowsAsio device(1);
  ASSERT_EQ(device.Init(), 0);
  EXPECT_EQ(device.CardSampleRate(), 44100);
  EXPECT_TRUE(device.HasResamplers());
  EXPECT_EQ(device.BufferSize(), 441);
  device.Terminate();
}

// A card able to run 48000 is switched to it from 96000, and then no resampling is needed.
TEST(AsioDeviceInit, ACardThatCanSwitchTo48000Runs48000) {
  auto card = Named("Card");
  card.rates = {44100, 48000, 96000};
  card.rate = 96000;
  ScopedDriverRegistry registry(TestDrivers({card}));
  AudioDeviceWindowsAsio device(1);
  ASSERT_EQ(device.Init(), 0);
  EXPECT_EQ(device.CardSampleRate(), 48000);
  EXPECT_FALSE(device.HasResamplers());
  device.Terminate();
}

// With neither 44100 nor 48000 on offer, Init fails without an observer event. Unlike a driver
// whose initialisation fails, this driver is not marked unavailable.
TEST(AsioDeviceInit, ACardWithNeitherRateFailsAndStaysAvailable) {
  auto card = Named("Card");
  card.rates = {96000};
  card.rate = 96000;
  ScopedDriverRegistry registry(TestDrivers({card}));
  AudioDeviceWindowsAsio device(1);
  EventLog events;
  device.SetObserver(&events);
  EXPECT_EQ(device.Init(), -1);
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE((*device.GetAvailableDrivers())[0].available);
}

// The expected sizes follow one rule, where 10 ms is 480 frames at 48000 and 441 at 44100. A
// preferred size at or under 10 ms is kept (128, 480, 441). Otherwise the largest step at or under
// 10 ms is taken: a power of two for granularity -1 (512 gives 256), or a multiple of the
// granularity (1024 in steps of 64 gives 448, and 2048 in steps of 100 at 44100 gives 400). With
// granularity 0 and a range, the minimum is taken (256).
TEST(AsioDeviceInit, BufferSizeRule) {
  // min and max 0: the test driver's own (32 and 4096). A driver of one
  // size only gets that size, also above 10 ms.
  struct Case {
    long preferred, granularity;
    double rate;
    long expected;
    long min = 0, max = 0;
  } cases[] = {
      {512, -1, 48000, 256},         {1024, 64, 48000, 448},       {128, 64, 48000, 128},
      {480, 0, 48000, 480},          {441, -1, 44100, 441},        {2048, 100, 44100, 400},
      {960, 0, 48000, 960, 960, 960}, {600, 0, 48000, 600, 600, 600}, {1024, 0, 44100, 1024, 1024, 1024},
      {1024, 0, 48000, 256, 1024, 2048},
  };
  for (const auto& c : cases) {
    auto card = Named("Card");
    card.rates = {c.rate};
    card.rate = c.rate;
    card.preferredSize = c.preferred;
    card.granularity = c.granularity;
    if (c.min > 0) card.minSize = c.min;
    if (c.max > 0) card.maxSize = c.max;
    ScopedDriverRegistry registry(TestDrivers({card}));
    AudioDeviceWindowsAsio device(1);
    ASSERT_EQ(device.Init(), 0) << c.preferred;
    EXPECT_EQ(device.BufferSize(), c.expected) << c.preferred << " " << c.granularity;
    // The chosen size must also be the one the driver itself was given, not only the one the
    // device reports.
    EXPECT_EQ(TestDriverInstance(TestClassId(1))->bufferSize(), c.expected);
    device.Terminate();
  }
}

// Each case names one error field of the test config through a pointer to member, so a single loop
// covers a failure in every set-up call.
TEST(AsioDeviceInit, DriverErrorsDuringSetUpFailInit) {
  struct Case {
    long TestDriverConfig::*field;
  } cases[] = {{&TestDriverConfig::getChannelsError},     {&TestDriverConfig::getSampleRateError},
               {&TestDriverConfig::getBufferSizeError},   {&TestDriverConfig::createBuffersError},
               {&TestDriverConfig::getChannelInfoError},  {&TestDriverConfig::getLatenciesError}};
  for (const auto& c : cases) {
    auto card = Named("Card");
    card.*c.field = ASE_HWMalfunction;
    ScopedDriverRegistry registry(TestDrivers({card}));
    AudioDeviceWindowsAsio device(1);
    EXPECT_EQ(device.Init(), -1);
    EXPECT_FALSE(device.Initialized());
    // Set-up errors fail Init but leave the driver available, unlike the failInit case.
    EXPECT_TRUE((*device.GetAvailableDrivers())[0].available);
  }
}

// With a single input, both input sides use channel 0. With three outputs, the expected defaults
// are channels 1 and 2.
TEST(AsioDeviceInit, DefaultChannelsAndOneChannelDirections) {
  auto card = Named("Card");
  card.inputNames = {"Mic"};
  card.outputNames = {"L", "R", "C"};
  ScopedDriverRegistry registry(TestDrivers({card}));
  AudioDeviceWindowsAsio device(1);
  ASSERT_EQ(device.Init(), 0);
  int il, ir, ol, orr;
  device.GetSoundCardChannels(il, ir, ol, orr);
  EXPECT_EQ(il, 0);
  EXPECT_EQ(ir, 0);
  EXPECT_EQ(ol, 1);
  EXPECT_EQ(orr, 2);
  device.Terminate();
}
