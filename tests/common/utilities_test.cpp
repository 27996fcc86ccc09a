/*
 * Checks the platform utilities one behaviour at a time: integer text at both ends of the int
 * range, wide-to-narrow conversion, the client's four-part version, data folders derived from
 * XDG_DATA_HOME, a full autostart round trip, and the executable's name. Folder and autostart
 * tests run inside a ScopedXdgHome so they work under the fixture's own data folder.
 */
#include "common/utilities.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/autostart.h"
#include "tests/support/test_support.h"

namespace quvo::utilities {
namespace {

TEST(UtilitiesTest, IntToString) {
  EXPECT_EQ(IntToString(-12), "-12");
  EXPECT_EQ(IntToString(0), "0");
  EXPECT_EQ(IntToString(2147483647), "2147483647");
  // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit in
  // an int.
  EXPECT_EQ(IntToString(-2147483647 - 1), "-2147483648");
}

TEST(UtilitiesTest, NarrowStringKeepsLatin1AndRefusesTheRest) {
  EXPECT_EQ(NarrowString(L"abc"), "abc");
  EXPECT_EQ(NarrowString(L"caf\u00e9"), std::string("caf\xe9"));
  // U+0416 is outside Latin-1, so the whole result is empty rather than partly converted.
  EXPECT_EQ(NarrowString(L"\u0416"), "");
  // A 300-character string of plain 'a' is refused too, so length alone can make the result empty.
  EXPECT_EQ(NarrowString(std::wstring(300, L'a')), "");
}

TEST(UtilitiesTest, ClientVersionIsFourNumbers) {
  std::string version = "unchanged";
  ASSERT_TRUE(GetClientVersion(version));
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << version;
}

TEST(UtilitiesTest, FoldersFollowXdgDataHome) {
  bm::test::ScopedXdgHome xdg;
  EXPECT_EQ(AppDataFolder(), xdg.data());
  EXPECT_EQ(MusicFolder(), xdg.data() + "/brindlemoor/Music");
  // With neither XDG_DATA_HOME nor HOME set, no folder can be derived and AppDataFolder() returns
  // an empty string.
  bm::test::ScopedEnv noData("XDG_DATA_HOME", std::nullopt);
  bm::test::ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(AppDataFolder(), "");
}

TEST(UtilitiesTest, AutostartFollowsTheSetting) {
  bm::test::ScopedXdgHome xdg;
  EXPECT_FALSE(IsAutostartEnabled());
  // Disabling when no autostart entry exists reports false.
  EXPECT_FALSE(SetAutostart(false));  // nothing to remove
  ASSERT_TRUE(SetAutostart(true));
  EXPECT_TRUE(IsAutostartEnabled());
  auto command = quvo::platform::ReadAutostartCommand();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(*command, (std::vector<std::string>{ModulePath(), "-autostart"}));
  ASSERT_TRUE(SetAutostart(false));
  EXPECT_FALSE(IsAutostartEnabled());
}

TEST(UtilitiesTest, ExecutableNameIsTheBaseNameOfTheProgramPath) {
  std::string path = ModulePath();
  ASSERT_FALSE(path.empty());
  // When the path has no '/', find_last_of returns npos, and npos + 1 wraps to 0, so the whole
  // path is compared.
  EXPECT_EQ(path.substr(path.find_last_of('/') + 1), ExecutableName());
}

}  // namespace
}  // namespace quvo::utilities
