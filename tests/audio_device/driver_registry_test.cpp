/*
 * Tests the registry parser, class-id parsing and file lookup by calling each function directly
 * with text or an environment set up by the test. ParseDriverRegistry takes the text, a base
 * directory for relative paths and an error list.
 */
#include "audio_device/driver_registry.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

using quvo::audio_device::DriverRegistryFiles;
using quvo::audio_device::ParseClassId;
using quvo::audio_device::ParseDriverRegistry;

TEST(DriverRegistry, ParsesSectionsInOrderWithTheirValues) {
  std::vector<std::string> errors;
  // The line with no equals sign, the empty section name and the empty key are the three errors.
  // Keys come out lower-cased, values trimmed, and a relative path joined to the base directory.
  auto keys = ParseDriverRegistry(
      "# comment\n"
      "[First]\n"
      "description = Card One \n"
      "CLSID={00000000-0000-0000-0000-000000000001}\n"
      "path=lib/one.so\n"
      "\n"
      "; another comment\n"
      "[Second]\n"
      "path=/abs/two.so\n"
      "no equals sign\n"
      "[]\n"
      "=value\n",
      "/etc/brindlemoor", &errors);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].keyName, "First");
  EXPECT_EQ(keys[0].values.at("description"), "Card One");
  EXPECT_EQ(keys[0].values.at("clsid"), "{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(keys[0].values.at("path"), "/etc/brindlemoor/lib/one.so");
  EXPECT_EQ(keys[1].keyName, "Second");
  EXPECT_EQ(keys[1].values.at("path"), "/abs/two.so");
  EXPECT_EQ(keys[1].values.count("clsid"), 0u);
  EXPECT_EQ(errors.size(), 3u);
}

TEST(DriverRegistry, ValueOutsideASectionIsReportedNotFatal) {
  std::vector<std::string> errors;
  // The first path lies outside any section; it costs one error, and parsing goes on to [A].
  auto keys = ParseDriverRegistry("path=/x.so\n[A]\npath=/y.so\n", "", &errors);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(errors.size(), 1u);
}

TEST(DriverRegistry, ClassIds) {
  struct Case {
    const char* text;
    bool ok;
    unsigned char first, last;
  } cases[] = {
      {"{0123abcd-0000-0000-0000-0000000000ff}", true, 0x01, 0xff},
      {"0123ABCD-0000-0000-0000-0000000000FE", true, 0x01, 0xfe},
      {"{0123abcd-0000-0000-0000-0000000000f}", false, 0, 0},
      {"{0123abcd+0000-0000-0000-0000000000ff}", false, 0, 0},
      {"{0123abcg-0000-0000-0000-0000000000ff}", false, 0, 0},
      {"", false, 0, 0},
  };
  // Only bytes 0 and 15 are checked. Braces are optional, and a short last group, a wrong
  // separator or a non-hex digit fails.
  for (const auto& c : cases) {
    auto id = ParseClassId(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id && c.ok) {
      EXPECT_EQ((*id)[0], c.first) << c.text;
      EXPECT_EQ((*id)[15], c.last) << c.text;
    }
  }
}

// With the override unset, the user file comes before the system file; once it is set, it is the
// only file.
TEST(DriverRegistry, FilesAreTheOverrideOrTheUserThenTheSystemFile) {
  bm::test::ScopedXdgHome home;
  {
    bm::test::ScopedEnv over(quvo::audio_device::kDriverRegistryEnv, std::nullopt);
    auto files = DriverRegistryFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], home.config() + "/brindlemoor/drivers.ini");
    EXPECT_EQ(files[1], "/etc/brindlemoor/drivers.ini");
  }
  bm::test::ScopedEnv over(quvo::audio_device::kDriverRegistryEnv, "/tmp/x.ini");
  EXPECT_EQ(DriverRegistryFiles(), std::vector<std::string>{"/tmp/x.ini"});
}
