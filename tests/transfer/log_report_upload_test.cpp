// Crash recovery end to end: logging starts after an unclean run and the
// report travels through the FTP upload job to the real server on loopback.
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <filesystem>
#include <chrono>
#include <regex>

#include "common/log_files.h"
#include "common/utilities.h"
#include "tests/support/test_support.h"
#include "tests/transfer/ftp_test_servers.h"
#include "transfer/ftp_transfer.h"

namespace quvo::logging {
namespace {

namespace fs = std::filesystem;
using bm::test::FilesIn;
using bm::test::ReadFile;
using bm::test::WriteFile;

class LogReportUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogReportUploader(quvo::utilities::UploadFileAndWait, quvo::utilities::SetWaitingUploadsStopped);
  }
  void TearDown() override {
    // The end of logging stops the waiting uploads; later tests upload again.
    quvo::utilities::SetWaitingUploadsStopped(false);
    SetLogReportUploader(nullptr);
    SetLoggingEnabled(false);
    boost::log::core::get()->remove_all_sinks();
  }
  bm::test::ScopedXdgHome home_;
};

TEST_F(LogReportUploadTest, AnUncleanRunIsReportedToTheServerArchivedAndACleanRunIsNot) {
  bm::test::PyFtpServer server("musician", "s3cr3t!x");
  ASSERT_TRUE(server.started());
  fs::create_directories(server.root() + "/bugs");
  bm::test::WriteFtpSettings(server.address(), "musician", "s3cr3t!x");

  // What a crashed run leaves behind.
  fs::create_directories(CurrentLogFolder());
  ASSERT_TRUE(WriteFile(LockFilePath(), "abc\n17"));
  std::string older(300, '\0'), newer(200, '\0');
  for (size_t i = 0; i < older.size(); ++i) older[i] = static_cast<char>("[old]\r\n"[i % 7]);
  for (size_t i = 0; i < newer.size(); ++i) newer[i] = static_cast<char>("[new]\n"[i % 6]);
  ASSERT_TRUE(WriteFile(CurrentLogFolder() + "/logfile00.log", older));
  ASSERT_TRUE(WriteFile(CurrentLogFolder() + "/logfile01.log", newer));

  ASSERT_TRUE(InitLogging(Info, true));
  // The report goes up in the background; start-up does not wait for it.
  ASSERT_TRUE(WaitForReportUploads(std::chrono::seconds(30)));

  std::string version;
  quvo::utilities::GetClientVersion(version);
  const std::string expected = older + newer + "\nbrindlemoor Client Version " + version +
                               "\nReason why the logfile was sent: The client didn't shut down correctly.";
  const std::regex remoteName(R"(abc-17-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}-RC\.txt)");
  auto uploaded = FilesIn(server.root() + "/bugs");
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_TRUE(std::regex_match(uploaded[0], remoteName)) << uploaded[0];
  EXPECT_EQ(ReadFile(server.root() + "/bugs/" + uploaded[0]), expected);

  auto archived = FilesIn(ArchivedLogFolder());
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(std::regex_match(archived[0], remoteName)) << archived[0];
  EXPECT_EQ(ReadFile(ArchivedLogFolder() + "/" + archived[0]), expected);
  EXPECT_EQ(ReadFile(LockFilePath()), "\n-1");

  DeinitLogging();
  EXPECT_FALSE(fs::exists(LockFilePath()));

  ASSERT_TRUE(InitLogging(Info, true));
  ASSERT_TRUE(WaitForReportUploads(std::chrono::seconds(30)));
  EXPECT_EQ(FilesIn(server.root() + "/bugs").size(), 1u);  // nothing more uploaded
  EXPECT_EQ(server.CountInLog("<- STOR "), 1);
  DeinitLogging();
}

TEST_F(LogReportUploadTest, SendLogReportSaysWhetherTheUploadSucceeded) {
  bm::test::PyFtpServer server("musician", "s3cr3t!x");
  ASSERT_TRUE(server.started());
  bm::test::WriteFtpSettings(server.address(), "musician", "s3cr3t!x");
  ASSERT_TRUE(InitLogging(Info, true));
  Log(Info, "something worth reporting", FILLOG);

  // No "bugs" folder on the server yet: the store is refused.
  EXPECT_FALSE(SendLogReport("sess", 3, "Asked by the page"));
  fs::create_directories(server.root() + "/bugs");
  EXPECT_TRUE(SendLogReport("sess", 3, "Asked by the page"));
  auto uploaded = FilesIn(server.root() + "/bugs");
  ASSERT_EQ(uploaded.size(), 1u);
  const std::string bytes = ReadFile(server.root() + "/bugs/" + uploaded[0]);
  EXPECT_NE(bytes.find("something worth reporting"), std::string::npos);
  EXPECT_NE(bytes.find("\nReason why the logfile was sent: Asked by the page"), std::string::npos);
  EXPECT_EQ(bytes.find("s3cr3t!x"), std::string::npos);
  DeinitLogging();
}

// A server that keeps the report's upload going without end (a greeting of
// "220-" lines): logging starts at once, the report going up in the
// background, and its end stops the upload after a short wait.
TEST_F(LogReportUploadTest, AStallingServerHoldsUpNeitherTheStartNorTheEnd) {
  bm::test::ScriptedFtpServer server([](bm::test::ScriptedFtpSession& s) {
    s.Stream("220-still here\r\n", 16, std::chrono::milliseconds(500), std::chrono::seconds(60));
  });
  // Time-outs far longer than the waits below.
  bm::test::WriteFtpSettings(server.address(), "musician", "s3cr3t!x", 60000, 60000);
  fs::create_directories(CurrentLogFolder());
  ASSERT_TRUE(WriteFile(LockFilePath(), "abc\n17"));
  ASSERT_TRUE(WriteFile(CurrentLogFolder() + "/logfile00.log", "the crashed run"));

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(InitLogging(Info, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(bm::test::WaitFor([&] { return server.connections() == 1; }));
  EXPECT_FALSE(WaitForReportUploads(std::chrono::milliseconds(500)));  // still going
  EXPECT_EQ(FilesIn(ArchivedLogFolder()).size(), 1u);

  start = std::chrono::steady_clock::now();
  DeinitLogging();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(WaitForReportUploads(std::chrono::seconds(1)));
  EXPECT_TRUE(bm::test::WaitFor([&] { return server.Idle(); }, std::chrono::seconds(30)));  // the client hung up
  EXPECT_EQ(FilesIn(ArchivedLogFolder()).size(), 2u);
}

}  // namespace
}  // namespace quvo::logging
