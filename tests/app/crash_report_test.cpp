// The real program after an unclean run: at start it uploads the report of
// that run to the FTP server on loopback and archives it; after a clean stop
// the next start uploads nothing.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/utilities.h"
#include "platform/settings.h"
#include "tests/app/client_process.h"
#include "tests/support/test_support.h"
#include "tests/transfer/ftp_test_servers.h"

namespace {

namespace fs = std::filesystem;
using bm::test::FilesIn;
using bm::test::ReadFile;
using bm::test::WriteFile;

class CrashReportTest : public ::testing::Test {
 protected:
  std::string Program() const { return std::string(std::getenv("BM_BINARY_DIR")) + "/app/brindlemoor-client"; }
  std::string Logging() const { return dir_.path() + "/data/brindlemoor/logging"; }
  std::string LogFile() const { return Logging() + "/current_log/logfile00.log"; }

  // Started and in its main loop. A start refused because another copy of
  // the program runs on this machine (another test run) changes nothing and
  // is tried again.
  bool StartToLoop(bm::test::ChildProcess& process) {
    return bm::test::StartClient(process,
                                 {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "XDG_DATA_HOME=" + dir_.path() + "/data",
                                  "XDG_CONFIG_HOME=" + dir_.path() + "/config", "HOME=" + dir_.path(), Program()},
                                 dir_.path() + "/output.txt", LogFile(), "wWinMain() - Entering the main loop.");
  }
  static void StopCleanly(bm::test::ChildProcess& process) {
    process.Signal(SIGTERM);
    auto status = process.Wait(std::chrono::seconds(15));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << "signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
  bm::test::TempDir dir_;
};

TEST_F(CrashReportTest, AnUncleanRunIsReportedAtTheNextStartAndACleanOneIsNot) {
  bm::test::PyFtpServer server("musician", "s3cr3t!x");
  ASSERT_TRUE(server.started());
  fs::create_directories(server.root() + "/bugs");
  quvo::platform::Settings settings;
  settings.Set("ftp.host", server.address());
  settings.Set("ftp.user", "musician");
  settings.Set("ftp.password", "s3cr3t!x");
  settings.Set("ftp.reply_timeout_ms", "5000");
  ASSERT_TRUE(settings.SaveTo(dir_.path() + "/config/brindlemoor/settings.ini"));

  fs::create_directories(Logging() + "/current_log");
  ASSERT_TRUE(WriteFile(Logging() + "/.lock", "abc\n17"));
  const std::string older = "[old run, first file]\n" + std::string(278, 'o');
  const std::string newer = "[old run, second file]\n" + std::string(177, 'n');
  ASSERT_TRUE(WriteFile(Logging() + "/current_log/logfile00.log", older));
  ASSERT_TRUE(WriteFile(Logging() + "/current_log/logfile01.log", newer));

  bm::test::ChildProcess first;
  ASSERT_TRUE(StartToLoop(first));

  std::string version;
  quvo::utilities::GetClientVersion(version);
  const std::string expected = older + newer + "\nbrindlemoor Client Version " + version +
                               "\nReason why the logfile was sent: The client didn't shut down correctly.";
  const std::regex name(R"(abc-17-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}-RC\.txt)");
  auto uploaded = FilesIn(server.root() + "/bugs");
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_TRUE(std::regex_match(uploaded[0], name)) << uploaded[0];
  EXPECT_EQ(ReadFile(server.root() + "/bugs/" + uploaded[0]), expected);
  auto archived = FilesIn(Logging() + "/archived_logs");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(std::regex_match(archived[0], name)) << archived[0];
  EXPECT_EQ(ReadFile(Logging() + "/archived_logs/" + archived[0]), expected);
  EXPECT_EQ(ReadFile(Logging() + "/.lock"), "\n-1");
  EXPECT_EQ(ReadFile(LogFile()).find("[old run"), std::string::npos);  // the old files are gone

  StopCleanly(first);
  EXPECT_FALSE(fs::exists(Logging() + "/.lock"));
  EXPECT_EQ(FilesIn(Logging() + "/archived_logs").size(), 2u);  // this run's final report

  // So that the wait below sees the second run's own line.
  fs::remove(LogFile());
  bm::test::ChildProcess second;
  ASSERT_TRUE(StartToLoop(second));
  EXPECT_EQ(FilesIn(server.root() + "/bugs").size(), 1u);
  EXPECT_EQ(server.CountInLog("<- STOR "), 1);
  StopCleanly(second);
  EXPECT_EQ(ReadFile(dir_.path() + "/output.txt").find("s3cr3t!x"), std::string::npos);
}

}  // namespace
