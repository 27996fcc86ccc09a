// The real program without a display: its headless main window, the balloon
// by the command line, and the orderly Close that a signal asks for.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/app/client_process.h"
#include "tests/support/test_support.h"

namespace {

class ProgramWindowTest : public ::testing::Test {
 protected:
  std::string Program() const { return std::string(std::getenv("BM_BINARY_DIR")) + "/app/brindlemoor-client"; }
  std::string LogFile() const { return dir_.path() + "/data/brindlemoor/logging/current_log/logfile00.log"; }

  // Runs the program headless with args until it has entered its loop, then
  // ends it with SIGTERM; the log's lines.
  std::vector<std::string> RunOnce(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                     "XDG_DATA_HOME=" + dir_.path() + "/data",
                                     "XDG_CONFIG_HOME=" + dir_.path() + "/config",
                                     "HOME=" + dir_.path(), Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    bm::test::ChildProcess process;
    EXPECT_TRUE(bm::test::StartClient(process, argv, dir_.path() + "/output.txt", LogFile(),
                                      "wWinMain() - Entering the main loop."));
    process.Signal(SIGTERM);
    auto status = process.Wait(std::chrono::seconds(15));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << bm::test::ReadFile(dir_.path() + "/output.txt");
    std::vector<std::string> lines;
    std::istringstream in(bm::test::ReadFile(LogFile()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static size_t IndexOf(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  }
  static size_t Count(const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  bm::test::TempDir dir_;
};

TEST_F(ProgramWindowTest, BalloonUnlessAutostartAndSignalClosesTheWindowOnce) {
  struct Case {
    std::vector<std::string> args;
    bool balloon;
  } cases[] = {
      {{}, true},
      {{"-autostart"}, false},
      {{"x-autostarty"}, false},  // also inside a longer word
      {{"--other", "words"}, true},
      {{"-AUTOSTART"}, true},  // case counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.args.empty() ? "(no arguments)" : c.args[0]));
    auto lines = RunOnce(c.args);
    const size_t created = IndexOf(lines, "MainWnd::Create() - Main window created (headless).");
    const size_t loop = IndexOf(lines, "wWinMain() - Entering the main loop.");
    const size_t exited = IndexOf(lines, "wWinMain() - Exited the main loop.");
    ASSERT_LT(created, loop);
    ASSERT_LT(loop, exited);
    EXPECT_EQ(Count(lines, "MainWnd::ShowBalloon() - No display: would show \"brindlemoor Client is running\""),
              c.balloon ? 1u : 0u);
    // SIGTERM took the tray's way out: Close ran once, before the loop ended.
    EXPECT_EQ(Count(lines, "] MainWnd::OnClose()"), 3u);
    EXPECT_LT(IndexOf(lines, "MainWnd::OnClose() - Shell_NotifyIcon() has successfully returned."), exited);
    std::filesystem::remove_all(dir_.path() + "/data");
  }
}

// A display that cannot be opened: the main window cannot be created, the
// program ends with -1 and its lock file stays, so the next start sees an
// unclean run.
TEST_F(ProgramWindowTest, MainWindowThatCannotBeCreatedEndsWithMinusOneAndLeavesTheLockFile) {
  int unused = 60000;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  bm::test::ChildProcess process;
  auto status = bm::test::RunClientToEnd(
      process,
      {"env", "-u", "WAYLAND_DISPLAY", "DISPLAY=:" + std::to_string(unused), "XDG_DATA_HOME=" + dir_.path() + "/data",
       "XDG_CONFIG_HOME=" + dir_.path() + "/config", "HOME=" + dir_.path(), Program(), "-autostart"},
      dir_.path() + "/output.txt");
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 255);
  EXPECT_NE(bm::test::ReadFile(dir_.path() + "/output.txt").find("the main window could not be created"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/data/brindlemoor/logging/.lock"));
  const std::string log = bm::test::ReadFile(LogFile());
  EXPECT_NE(log.find("MainWnd::Create() - The display could not be opened."), std::string::npos);
  EXPECT_EQ(log.find("wWinMain() - Entering the main loop."), std::string::npos);
}

}  // namespace
