// The set-up script that registers the shipped JACK driver for the user.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio_device/driver_registry.h"
#include "tests/support/test_support.h"

using namespace bm::test;

// The script runs on a drivers.ini that already exists under the XDG config home, holding a stale
// JACK section between two other sections, so the test checks that it edits the file in place
// rather than creating it.
TEST(RegisterDrivers, WritesTheJackEntryOnceAndKeepsTheOthers) {
  ScopedXdgHome home;
  std::string file = home.config() + "/brindlemoor/drivers.ini";
  ASSERT_EQ(std::system(("mkdir -p " + home.config() + "/brindlemoor").c_str()), 0);
  WriteFile(file,
            "[Card]\nclsid={00000000-0000-0000-0000-000000000009}\npath=/opt/card.so\n"
            "[JACK]\ndescription=old\npath=/old/path.so\n[Other]\npath=/x.so\n");
  // BM_SOURCE_DIR must be set in the test's environment.
  std::string script = std::string(std::getenv("BM_SOURCE_DIR")) + "/scripts/register-drivers";
  // BM_JACK_DRIVER_PATH is a string literal macro, so it joins the neighbouring literals at
  // compile time.
  std::string command = script + " " BM_JACK_DRIVER_PATH " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_EQ(std::system(command.c_str()), 0);  // twice: still one entry

  // Card and Other keep their order, and the stale JACK section is dropped and written anew at the
  // end with its own class id.
  auto keys = quvo::audio_device::ParseDriverRegistry(ReadFile(file), "");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].keyName, "Card");
  EXPECT_EQ(keys[1].keyName, "Other");
  EXPECT_EQ(keys[2].keyName, "JACK");
  EXPECT_EQ(keys[2].values.at("path"), BM_JACK_DRIVER_PATH);
  EXPECT_EQ(keys[2].values.at("description"), "JACK");
  EXPECT_TRUE(quvo::audio_device::ParseClassId(keys[2].values.at("clsid")).has_value());
}
