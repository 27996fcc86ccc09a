// Transfer jobs against FTP servers that fail them: servers that talk
// without end, downloads not of the size the server gave, refused logins,
// and more jobs at once than the limit; and jobs started while the process
// has few descriptors left.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

#include "tests/support/test_support.h"
#include "tests/transfer/ftp_test_servers.h"
#include "tests/transfer/transfer_jobs_test_support.h"
#include "transfer/ftp_transfer.h"

namespace quvo::utilities {
namespace {

using bm::test::ScriptedFtpServer;
using bm::test::ScriptedFtpSession;
using bm::test::TempDir;
using bm::test::WaitFor;
using bm::test::WriteFile;
using bm::test::WriteFtpSettings;
using test::kPassword;
using test::kUser;
using test::Recorder;
using test::TransferJobsTest;

// A server that talks without end holds no job: each reply must come
// whole within the reply time-out, and the job's failure is reported (the
// page hears of it through this report).
TEST_F(TransferJobsTest, AServerThatNeverFinishesAReplyFailsTheJobWithinTheTimeOut) {
  struct Case {
    const char* name;
    std::string text;
    size_t piece;
    int intervalMs;
  };
  const Case cases[] = {
      {"an endless 220- greeting", "220-welcome\r\n", 13, 100},
      {"a reply one byte every 200 ms", "220-slow\r\n", 1, 200},
  };
  const std::string take = local_.path() + "/take_4.opus";
  ASSERT_TRUE(WriteFile(take, "take"));
  for (const auto& c : cases) {
    for (bool download : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (download ? ", download" : ", upload"));
      ScriptedFtpServer server([&c](ScriptedFtpSession& s) {
        s.Stream(c.text, c.piece, std::chrono::milliseconds(c.intervalMs), std::chrono::seconds(20));
      });
      WriteFtpSettings(server.address(), kUser, kPassword, 2000, 1000);
      Recorder recorder;
      const auto start = std::chrono::steady_clock::now();
      auto job = download ? StartDownload({"songs/track.opus"}, local_.path() + "/in", &recorder)
                          : StartUpload("temptracks/temp", "temptracks", "take.opus", take, &recorder, false);
      ASSERT_TRUE(recorder.WaitForReports(1));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      EXPECT_EQ(recorder.reports()[0].kind, download ? "download-error" : "upload-error");
      EXPECT_TRUE(WaitFor([&] { return job->finished(); }));
      job.reset();
      EXPECT_TRUE(WaitFor([&] { return server.Idle(); }, std::chrono::seconds(30)));
    }
  }
}

// A download that ends short of, or goes past, the size its 150 reply
// announced is reported failed and leaves no file, though the server says
// 226.
TEST_F(TransferJobsTest, ADownloadNotOfTheAnnouncedSizeFailsAndLeavesNoFile) {
  for (size_t sent : {size_t{24632}, size_t{5300 * 1024}}) {
    SCOPED_TRACE(sent);
    ScriptedFtpServer server([sent](ScriptedFtpSession& s) {
      s.Login();
      if (s.ExpectTransfer("RETR") && s.AcceptData()) {
        s.Send("150 Opening BINARY mode data connection for track.opus (73897 bytes).\r\n");
        s.SendData(std::string(sent, 'd'));
        s.CloseData();
        s.Send("226 Transfer complete.\r\n");
      }
      if (s.Expect("QUIT")) s.Send("221 bye\r\n");
      s.Drain();
    });
    WriteFtpSettings(server.address(), kUser, kPassword);
    TempDir into;
    Recorder recorder;
    auto job = StartDownload({"songs/track.opus"}, into.path(), &recorder);
    ASSERT_TRUE(recorder.WaitForReports(1));
    ASSERT_TRUE(WaitFor([&] { return job->finished(); }));
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].kind, "download-error");
    EXPECT_EQ(recorder.reports()[0].second, "File could not be downloaded");
    EXPECT_TRUE(std::filesystem::is_empty(into.path()));
  }
}

// A refused login or greeting ends the job: every file is reported failed
// and nothing more is sent.
TEST_F(TransferJobsTest, AFailedLoginOrGreetingEndsTheJobWithNoFurtherCommand) {
  struct Case {
    const char* name;
    std::function<void(ScriptedFtpSession&)> script;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"530 after PASS",
       [](ScriptedFtpSession& s) {
         s.Send("220 ready\r\n");
         if (s.Expect("USER")) s.Send("331 password please\r\n");
         if (s.Expect("PASS")) s.Send("530 Login incorrect.\r\n");
         s.Drain();
       },
       {"USER musician", "PASS s3cr3t!x"}},
      {"530 after USER",
       [](ScriptedFtpSession& s) {
         s.Send("220 ready\r\n");
         if (s.Expect("USER")) s.Send("530 Not allowed.\r\n");
         s.Drain();
       },
       {"USER musician"}},
      {"421 greeting",
       [](ScriptedFtpSession& s) {
         s.Send("421 Too many connections.\r\n");
         s.Drain();
       },
       {}},
  };
  const std::string take = local_.path() + "/take_5.opus";
  ASSERT_TRUE(WriteFile(take, "take"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer server(c.script);
    WriteFtpSettings(server.address(), kUser, kPassword);
    Recorder recorder;
    TempDir into;
    auto download = StartDownload({"a.opus", "b.opus"}, into.path(), &recorder);
    ASSERT_TRUE(recorder.WaitForReports(2));
    ASSERT_TRUE(WaitFor([&] { return download->finished() && server.Idle(); }));
    auto upload = StartUpload("temptracks/temp", "temptracks", "take.opus", take, &recorder, true);
    auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].kind, "download-error");
    EXPECT_EQ(reports[1].kind, "download-error");
    EXPECT_EQ(reports[2].kind, "upload-error");
    EXPECT_EQ(reports[2].second, "Something did not work with the upload");
    ASSERT_TRUE(WaitFor([&] { return server.Idle(); }));
    std::vector<std::string> twice = c.commands;
    twice.insert(twice.end(), c.commands.begin(), c.commands.end());
    EXPECT_EQ(server.commands(), twice);
    EXPECT_TRUE(std::filesystem::is_empty(into.path()));
  }
}

// Jobs at work are limited: one past the limit fails at once, with its
// report, and uses no thread or connection; a place frees when a job ends.
TEST_F(TransferJobsTest, JobsBeyondTheLimitFailAtOnceUntilAPlaceIsFree) {
  const int limit = kMaxTransferJobsInFlight;
  std::atomic<bool> release{false};
  ScriptedFtpServer server([&](ScriptedFtpSession& s) {
    WaitFor([&] { return release.load(); }, std::chrono::seconds(60));  // says nothing until then
    s.Drain();
  });
  // Long time-outs: the jobs stay at work until they are stopped.
  WriteFtpSettings(server.address(), kUser, kPassword, 60000, 60000);
  const std::string take = local_.path() + "/take_6.opus";
  ASSERT_TRUE(WriteFile(take, "take"));
  Recorder recorder;
  std::vector<std::unique_ptr<FtpTransferJob>> jobs;
  for (int i = 0; i < limit; ++i)
    jobs.push_back(StartUpload("temptracks/temp", "temptracks", "take.opus", take, &recorder, false));
  ASSERT_TRUE(WaitFor([&] { return server.connections() >= 1; }));
  EXPECT_TRUE(recorder.reports().empty());

  // One more: refused before it starts, its failure reported at once.
  auto refused = StartDownload({"a.opus", "b.opus"}, local_.path(), &recorder);
  auto reports = recorder.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, "download-error");
  EXPECT_EQ(reports[1].kind, "download-error");
  EXPECT_TRUE(refused->finished());
  EXPECT_FALSE(UploadFileAndWait("bugs", "bugs", "r.txt", take));

  // A job that ends gives its place to the next.
  jobs.front()->Stop();
  jobs.erase(jobs.begin());
  jobs.push_back(StartUpload("temptracks/temp", "temptracks", "take.opus", take, &recorder, false));
  EXPECT_FALSE(jobs.back()->finished());
  EXPECT_EQ(recorder.reports().size(), 2u);  // the refused download's only

  release = true;
  jobs.clear();  // stopped: nothing more reported
  EXPECT_EQ(recorder.reports().size(), 2u);
  EXPECT_TRUE(WaitFor([&] { return server.Idle(); }, std::chrono::seconds(30)));
}

// Near the process's limit of descriptors a job is refused before its
// thread is made (a kit thread whose wake-up descriptor cannot be had ends
// the process): it fails at once, with its reports, as one past the limit of
// jobs does.
TEST_F(TransferJobsTest, AJobStartedWithFewDescriptorsLeftFailsAtOnce) {
  const std::string take = local_.path() + "/take_7.opus";
  ASSERT_TRUE(WriteFile(take, "take"));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(bm::test::OpenDescriptors() + 8);  // room for a thread, not for a job
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  Recorder recorder;
  auto download = StartDownload({"a.opus"}, local_.path(), &recorder);
  auto upload = StartUpload("temptracks/temp", "temptracks", "take.opus", take, &recorder, false);
  const auto reports = recorder.reports();
  const bool finished = download->finished() && upload->finished();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, "download-error");
  EXPECT_EQ(reports[1].kind, "upload-error");
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace quvo::utilities
