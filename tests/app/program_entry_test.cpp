// Starts the real program and checks its life from the outside: one instance
// per machine, orderly exit on SIGTERM and SIGINT and when its terminal
// closes, a second signal that ends a close-down at once, and what it logs.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/app/client_copy.h"
#include "tests/app/client_process.h"
#include "tests/app/page_driver.h"
#include "tests/support/test_support.h"
#include "tests/transfer/ftp_test_servers.h"

namespace {

class ProgramEntryTest : public ::testing::Test {
 protected:
  std::string Program() const { return std::string(std::getenv("BM_BINARY_DIR")) + "/app/brindlemoor-client"; }
  std::string LogFile() const { return dir_.path() + "/data/brindlemoor/logging/current_log/logfile00.log"; }

  // Headless, with every folder inside the test's own temporary folder.
  std::vector<std::string> Argv(const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                     "XDG_DATA_HOME=" + dir_.path() + "/data",
                                     "XDG_CONFIG_HOME=" + dir_.path() + "/config",
                                     "HOME=" + dir_.path(), Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Started and in its main loop (waits out copies that other test runs on
  // this machine may have started).
  bool StartToMainLoop(bm::test::ChildProcess& process) {
    return bm::test::StartClient(process, Argv(), dir_.path() + "/output.txt", LogFile(),
                                 "wWinMain() - Entering the main loop.");
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(bm::test::ReadFile(LogFile()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool LogHas(const std::string& text) const { return bm::test::ReadFile(LogFile()).find(text) != std::string::npos; }

  bm::test::TempDir dir_;
};

TEST_F(ProgramEntryTest, SecondInstanceExitsAtOnceAndTermEndsTheFirstCleanly) {
  bm::test::ChildProcess first;
  ASSERT_TRUE(StartToMainLoop(first));
  EXPECT_TRUE(LogHas("wWinMain() - Starting client (Version "));
  const std::string before = bm::test::ReadFile(LogFile());

  bm::test::ChildProcess second;
  ASSERT_TRUE(second.Start(Argv({"-autostart"}), {}, dir_.path() + "/output.txt"));
  auto status = second.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(bm::test::ReadFile(LogFile()), before);  // the second wrote nothing
  EXPECT_TRUE(first.Running());

  first.Signal(SIGTERM);
  status = first.Wait(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << bm::test::DescribeStuckClient(first.pid(), LogFile());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  // The entry's last line is the loop's end; only logging's own shutdown
  // line may follow it.
  auto lines = LogLines();
  std::string lastEntryLine;
  size_t lastEntryIndex = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("wWinMain()") != std::string::npos) lastEntryLine = lines[i], lastEntryIndex = i;
  EXPECT_NE(lastEntryLine.find("wWinMain() - Exited the main loop."), std::string::npos) << lastEntryLine;
  for (size_t i = lastEntryIndex + 1; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find("DeinitLogging"), std::string::npos) << lines[i];
}

TEST_F(ProgramEntryTest, InterruptAndHangUpAlsoEndTheLoopWithExitCodeZero) {
  for (int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    std::filesystem::remove_all(dir_.path() + "/data");  // the last run's log says nothing of this one
    bm::test::ChildProcess process;
    ASSERT_TRUE(StartToMainLoop(process));
    process.Signal(signal);
    auto status = process.Wait(std::chrono::seconds(15));
    ASSERT_TRUE(status.has_value()) << bm::test::DescribeStuckClient(process.pid(), LogFile());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(LogHas("wWinMain() - Exited the main loop."));
  }
}

// Started with SIGHUP and SIGINT ignored, as by nohup or as a script's job in
// the background: they stay ignored, in the main loop and in the close-down,
// and SIGTERM still closes the program cleanly.
TEST_F(ProgramEntryTest, SignalsStartedIgnoredStayIgnored) {
  std::vector<std::string> argv = {"sh", "-c", "trap '' HUP INT; exec \"$@\"", "sh"};
  for (const std::string& arg : Argv()) argv.push_back(arg);
  bm::test::ChildProcess process;
  ASSERT_TRUE(bm::test::StartClient(process, argv, dir_.path() + "/output.txt", LogFile(),
                                    "wWinMain() - Entering the main loop."));
  for (int signal : {SIGHUP, SIGINT}) {
    process.Signal(signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(process.Running()) << strsignal(signal);
    EXPECT_FALSE(LogHas("wWinMain() - Exited the main loop.")) << strsignal(signal);
  }
  process.Signal(SIGTERM);
  ASSERT_TRUE(bm::test::WaitFor([&] { return LogHas("wWinMain() - Exited the main loop."); }))
      << bm::test::DescribeStuckClient(process.pid(), LogFile());
  process.Signal(SIGINT);  // during the second's pause before the end
  process.Signal(SIGHUP);
  auto status = process.Wait(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << bm::test::DescribeStuckClient(process.pid(), LogFile());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// Started from a terminal that then closes (its controlling terminal hangs
// up, and the program's output has nowhere to go any more): the program
// closes as on SIGTERM, ends with exit code 0 and leaves no lock file, so
// that its next start reports no crash.
TEST_F(ProgramEntryTest, ATerminalThatClosesEndsTheProgramCleanly) {
  // A name of its own: no other test's instance keeps it from starting.
  const std::string program = dir_.path() + "/bm-hangup-" + std::to_string(::getpid());
  std::filesystem::copy_file(Program(), program);
  std::vector<std::string> argv = Argv();
  argv.back() = program;
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  // The child leads a session of its own whose controlling terminal is the
  // pseudo-terminal, with its output on it, as a program started from a
  // terminal window.
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bm::test::RestoreQuitSignalDefaults();
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
  std::string output;
  auto drain = [&] {
    char buffer[4096];
    for (ssize_t n; terminal >= 0 && (n = ::read(terminal, buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  };
  int status = 0;
  const bool ready = bm::test::WaitFor(
      [&] {
        drain();
        return LogHas("wWinMain() - Entering the main loop.") || ::waitpid(pid, &status, WNOHANG) == pid;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(ready && LogHas("wWinMain() - Entering the main loop.")) << output;

  ::close(terminal);  // the terminal window closes
  terminal = -1;
  const bool ended = bm::test::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(15));
  if (!ended) {
    const std::string stuck = bm::test::DescribeStuckClient(pid, LogFile());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << stuck;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << output;
  EXPECT_TRUE(LogHas("wWinMain() - Exited the main loop."));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/brindlemoor/logging/.lock"));
}

// A close-down that a stalled server holds up (here a log report upload to
// an FTP server that never finishes its greeting, which the end gives two
// seconds): a second SIGINT ends the process at once, as a desktop's SIGTERM
// or a user's second Ctrl-C expects.
TEST(ProgramCloseDownTest, ASecondInterruptEndsAStalledCloseDownAtOnce) {
  bm::test::ScriptedFtpServer stalling([](bm::test::ScriptedFtpSession& s) {
    s.Stream("220-still here\r\n", 16, std::chrono::seconds(1), std::chrono::seconds(120));
  });
  bm::test::ClientCopyOptions options;
  options.settings = {{"ftp.host", stalling.address()},
                      {"ftp.user", "musician"},
                      {"ftp.password", "s3cr3t!x"},
                      {"ftp.reply_timeout_ms", "60000"}};
  bm::test::ClientCopy client("close-down", options);
  ASSERT_TRUE(client.Start()) << client.Output();
  bm::test::PageDriver page;
  ASSERT_TRUE(page.Connect(client.bridgePort()));
  ASSERT_TRUE(page.SendCommand("LOGGER", "Asked by the page"));
  ASSERT_TRUE(bm::test::WaitFor([&] { return stalling.connections() == 1; }));

  ASSERT_EQ(::kill(client.pid(), SIGINT), 0);
  ASSERT_TRUE(client.WaitForLog("wWinMain() - Exited the main loop.")) << client.Log();
  ASSERT_TRUE(client.Running());
  auto status = client.Terminate(std::chrono::seconds(1), SIGINT);
  ASSERT_TRUE(status.has_value()) << "still running 1 s after the second SIGINT";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
}

TEST_F(ProgramEntryTest, RefusesToStartWithoutADataFolder) {
  bm::test::ChildProcess process;
  auto status = bm::test::RunClientToEnd(
      process, {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "XDG_DATA_HOME", "-u", "HOME", Program()},
      dir_.path() + "/output.txt");
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_NE(bm::test::ReadFile(dir_.path() + "/output.txt").find("data folder"), std::string::npos);
}

}  // namespace
