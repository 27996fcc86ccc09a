// The real program after an unclean run: at start it uploads the report of
// that run to the FTP server on loopback and archives it; after a clean stop
// the next start uploads nothing.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

#include "common/utilities.h"
#include "platform/settings.h"
#include "tests/app/client_copy.h"
#include "tests/app/client_process.h"
#include "tests/app/page_driver.h"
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
  // The report goes up in the background, after the start, under a
  // temporary name that is renamed when it is whole.
  const std::regex name(R"(abc-17-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}-RC\.txt)");
  ASSERT_TRUE(bm::test::WaitFor(
      [&] {
        auto files = FilesIn(server.root() + "/bugs");
        return files.size() == 1 && std::regex_match(files[0], name) &&
               ReadFile(server.root() + "/bugs/" + files[0]) == expected;
      },
      std::chrono::seconds(30)));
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

// FTP servers that answer a report's upload with a greeting of "220-" lines
// that never ends (one a second), and a client with FTP time-outs of a
// minute: neither its start nor its end may wait for them. Once stall_ is
// false the server takes one upload as it should.
class CrashReportStallTest : public ::testing::Test {
 protected:
  CrashReportStallTest()
      : server_([this](bm::test::ScriptedFtpSession& s) {
          if (stall_) {
            s.Stream("220-still here\r\n", 16, std::chrono::seconds(1), std::chrono::seconds(120));
            return;
          }
          s.Login();
          s.ServeUploadAndMove([this](std::string bytes) {
            std::lock_guard<std::mutex> lock(storedMutex_);
            stored_.push_back(std::move(bytes));
          });
        }),
        client_("stall", Options(server_.address())),
        logging_(client_.dataHome() + "/brindlemoor/logging") {}

  static bm::test::ClientCopyOptions Options(const std::string& ftpAddress) {
    bm::test::ClientCopyOptions options;
    options.settings = {{"ftp.host", ftpAddress},
                        {"ftp.user", "musician"},
                        {"ftp.password", "s3cr3t!x"},
                        {"ftp.connect_timeout_ms", "60000"},
                        {"ftp.reply_timeout_ms", "60000"}};
    return options;
  }
  void LeaveAnUncleanRun() {
    fs::create_directories(logging_ + "/current_log");
    ASSERT_TRUE(WriteFile(logging_ + "/.lock", "abc\n17"));
    ASSERT_TRUE(WriteFile(logging_ + "/current_log/logfile00.log", "[the crashed run]\n"));
  }
  // SIGTERM; the program must end cleanly within a few seconds.
  void TerminateWithinSeconds() {
    const auto stop = std::chrono::steady_clock::now();
    auto status = client_.Terminate(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "still running 30 s after SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(12));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(fs::exists(logging_ + "/.lock"));
  }

  std::vector<std::string> Stored() {
    std::lock_guard<std::mutex> lock(storedMutex_);
    return stored_;
  }

  std::atomic<bool> stall_{true};
  std::mutex storedMutex_;
  std::vector<std::string> stored_;  // the bytes of each upload the server took
  bm::test::ScriptedFtpServer server_;
  bm::test::ClientCopy client_;
  const std::string logging_;
};

// The report of the unclean run uploads in the background: the page is
// answered at once, and the end stops the upload.
TEST_F(CrashReportStallTest, TheStartAfterAnUncleanRunAnswersThePage) {
  LeaveAnUncleanRun();
  // Started, with its bridge listening, well before any FTP time-out.
  ASSERT_TRUE(client_.Start(std::chrono::seconds(20))) << client_.Output();
  bm::test::PageDriver page;
  ASSERT_TRUE(page.Connect(client_.bridgePort()));
  EXPECT_TRUE(bm::test::WaitFor([&] { return server_.connections() == 1; }));  // the report's upload
  EXPECT_EQ(FilesIn(logging_ + "/archived_logs").size(), 1u);
  TerminateWithinSeconds();
  EXPECT_TRUE(client_.LogHas("LogFiles - A log report upload is still under way at exit; it is given up."));
  EXPECT_EQ(FilesIn(logging_ + "/archived_logs").size(), 2u);  // the final report too
}

// SIGTERM while the page's report is uploading: the end gives the upload a
// short while, then stops it.
TEST_F(CrashReportStallTest, SigtermDuringAStalledReportUploadEndsTheProgram) {
  ASSERT_TRUE(client_.Start(std::chrono::seconds(20))) << client_.Output();
  bm::test::PageDriver page;
  ASSERT_TRUE(page.Connect(client_.bridgePort()));
  ASSERT_TRUE(page.SendCommand("LOGGER", "Asked by the page"));
  ASSERT_TRUE(bm::test::WaitFor([&] { return server_.connections() == 1; }));
  TerminateWithinSeconds();
  EXPECT_TRUE(client_.LogHas("LogFiles - A log report upload is still under way at exit; it is given up."));
}

// A crashed run's report whose upload the next run's end cut short is not
// lost: a later start uploads it, under its own name, once; the run that was
// cut short ended cleanly and has no report of its own to send.
TEST_F(CrashReportStallTest, AReportWhoseUploadTheEndCutShortIsUploadedAtALaterStart) {
  // The crashed run: killed, so its lock file stays behind.
  ASSERT_TRUE(client_.Start(std::chrono::seconds(20))) << client_.Output();
  ::kill(client_.pid(), SIGKILL);
  ASSERT_TRUE(bm::test::WaitFor([&] { return !client_.Running(); }));
  ASSERT_TRUE(fs::exists(logging_ + "/.lock"));

  // The next run archives its report and starts the upload, which stalls
  // until the run is ended.
  ASSERT_TRUE(client_.Start(std::chrono::seconds(20))) << client_.Output();
  ASSERT_TRUE(bm::test::WaitFor([&] { return server_.connections() == 1; }));
  TerminateWithinSeconds();
  ASSERT_TRUE(client_.LogHas("LogFiles - A log report upload is still under way at exit; it is given up."));
  std::string reportName, report;
  for (const auto& name : FilesIn(logging_ + "/archived_logs")) {
    const std::string bytes = ReadFile(logging_ + "/archived_logs/" + name);
    if (bytes.find("Reason why the logfile was sent: The client didn't shut down correctly.") == std::string::npos)
      continue;
    reportName = name;
    report = bytes;
  }
  ASSERT_FALSE(reportName.empty());

  // A start with the server working again delivers it.
  stall_ = false;
  ASSERT_TRUE(client_.Start(std::chrono::seconds(20))) << client_.Output();
  ASSERT_TRUE(bm::test::WaitFor([&] { return !Stored().empty() && server_.Received("QUIT"); },
                                std::chrono::seconds(30)));
  EXPECT_EQ(Stored(), std::vector<std::string>{report});
  EXPECT_TRUE(server_.Received("RNTO bugs/" + reportName)) << reportName;
  TerminateWithinSeconds();
  EXPECT_EQ(server_.connections(), 2);  // nothing else was sent
  EXPECT_EQ(Stored().size(), 1u);
}

}  // namespace
