// The upload and download jobs on their own threads, against the real FTP
// server (pyftpdlib) on loopback and, for faults, the scripted server.
#include "transfer/ftp_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/transfer/ftp_test_servers.h"
#include "tests/transfer/transfer_jobs_test_support.h"
#include "transfer/downloader.h"
#include "transfer/ftp_settings.h"

namespace quvo::utilities {
namespace {

using bm::test::PyFtpServer;
using bm::test::ReadFile;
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

// Bytes that a text-mode transfer would damage: CR, LF, CR LF, NUL and all
// other byte values.
std::string BinaryPayload(size_t size) {
  // The fixed seed gives the same payload on every run, so a failure repeats with the same bytes.
  std::mt19937 random(1234);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(random() & 0xff);
  // Every 997 bytes a CR LF NUL LF run is planted. The bound i + 4 < size keeps all four writes
  // inside the string: for size 40000 the last run starts at 39880.
  for (size_t i = 0; i + 4 < size; i += 997) {
    bytes[i] = '\r';
    bytes[i + 1] = '\n';
    bytes[i + 2] = '\0';
    bytes[i + 3] = '\n';
  }
  return bytes;
}

TEST_F(TransferJobsTest, UploadStoresInTheTemporaryFolderRenamesAndReadsBackByteForByte) {
  PyFtpServer server(kUser, kPassword);
  ASSERT_TRUE(server.started());
  // The job stores into temptracks/temp, so that folder is made in the server's root first.
  std::filesystem::create_directories(server.root() + "/temptracks/temp");
  WriteFtpSettings(server.address(), kUser, kPassword);

  // 1536 * 1024 = 1,572,864 bytes, which holds 1578 planted CR LF runs.
  const std::string payload = BinaryPayload(1536 * 1024);
  const std::string take = local_.path() + "/take_1.opus";
  ASSERT_TRUE(WriteFile(take, payload));

  Recorder recorder;
  // The arguments are the temporary folder, the final folder, the remote name, the local file, the
  // observer, and false, which returns while the job still runs.
  auto job = StartUpload("temptracks/temp", "temptracks", "song-7-take.opus", take, &recorder, false);
  ASSERT_TRUE(recorder.WaitForReports(1));
  // The report alone does not show that the job has quit; finished() is awaited too.
  ASSERT_TRUE(WaitFor([&] { return job->finished(); }));
  auto reports = recorder.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "uploaded");
  EXPECT_EQ(reports[0].first, take);
  EXPECT_EQ(reports[0].second, "song-7-take.opus");
  // The report came on the job's own thread, not on the test's thread.
  EXPECT_EQ(reports[0].thread, &job->thread());

  EXPECT_EQ(ReadFile(server.root() + "/temptracks/song-7-take.opus"), payload);
  EXPECT_FALSE(std::filesystem::exists(server.root() + "/temptracks/temp/song-7-take.opus"));
  // Stored in the temporary folder first, then moved.
  EXPECT_EQ(server.CountInLog("STOR temptracks/temp/song-7-take.opus"), 1);
  EXPECT_EQ(server.CountInLog("RNFR temptracks/temp/song-7-take.opus"), 1);
  EXPECT_EQ(server.CountInLog("RNTO temptracks/song-7-take.opus"), 1);
  // The password must not turn up anywhere in the server's log.
  EXPECT_EQ(server.CountInLog(kPassword), 0);

  // And back again through a download.
  TempDir back;
  // The same recorder takes the download's report, so it is the second report.
  auto download = StartDownload({"temptracks/song-7-take.opus"}, back.path(), &recorder);
  ASSERT_TRUE(recorder.WaitForReports(2));
  EXPECT_EQ(recorder.reports()[1].kind, "downloaded");
  EXPECT_EQ(ReadFile(back.path() + "/song-7-take.opus"), payload);
}

TEST_F(TransferJobsTest, ThreeDownloadsOverOneLoginReportSuccessErrorSuccessOnTheJobThread) {
  PyFtpServer server(kUser, kPassword);
  ASSERT_TRUE(server.started());
  std::filesystem::create_directories(server.root() + "/songs/12");
  ASSERT_TRUE(WriteFile(server.root() + "/songs/12/drums.opus", BinaryPayload(40000)));
  // The explicit length 11 keeps the NUL in the content; a plain literal would end at it.
  ASSERT_TRUE(WriteFile(server.root() + "/bass.opus", std::string("bass\r\n\0line", 11)));
  WriteFtpSettings(server.address(), kUser, kPassword);
  // A local copy of the missing file stays as it is.
  ASSERT_TRUE(WriteFile(local_.path() + "/keys.opus", "old keys"));

  Recorder recorder;
  // keys.opus exists only locally, so the middle file fails while the third still comes.
  auto job = StartDownload({"songs/12/drums.opus", "songs/12/keys.opus", "bass.opus"}, local_.path(), &recorder);
  ASSERT_TRUE(recorder.WaitForReports(3));
  ASSERT_TRUE(WaitFor([&] { return job->finished(); }));
  auto reports = recorder.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].kind, "downloaded");
  EXPECT_EQ(reports[0].first, "songs/12/drums.opus");
  EXPECT_EQ(reports[0].second, local_.path() + "/drums.opus");
  EXPECT_EQ(reports[1].kind, "download-error");
  EXPECT_EQ(reports[1].first, "songs/12/keys.opus");
  // Every failed download gets this one fixed message, whatever the cause.
  EXPECT_EQ(reports[1].second, "File could not be downloaded");
  EXPECT_EQ(reports[2].kind, "downloaded");
  EXPECT_EQ(reports[2].second, local_.path() + "/bass.opus");
  for (const auto& r : reports) {
    EXPECT_EQ(r.thread, &job->thread());
    EXPECT_EQ(r.threadName, "FtpDownloadThre");  // the kernel keeps 15 characters
  }
  // The thread's own name is kept in full; only the kernel's copy is cut short.
  EXPECT_EQ(job->thread().name(), "FtpDownloadThread");

  EXPECT_EQ(ReadFile(local_.path() + "/drums.opus"), ReadFile(server.root() + "/songs/12/drums.opus"));
  EXPECT_EQ(ReadFile(local_.path() + "/bass.opus"), std::string("bass\r\n\0line", 11));
  EXPECT_EQ(ReadFile(local_.path() + "/keys.opus"), "old keys");
  // Exactly three local files: two downloads plus the untouched keys.opus, so the failed retrieve
  // left no partial file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local_.path()), {}), 3);
  EXPECT_EQ(server.CountInLog("USER " + std::string(kUser)), 1);  // one login for all three
}

TEST_F(TransferJobsTest, SynchronousUploadWithoutObserverStoresAndRenamesBeforeReturning) {
  PyFtpServer server(kUser, kPassword);
  ASSERT_TRUE(server.started());
  std::filesystem::create_directories(server.root() + "/bugs");
  WriteFtpSettings(server.address(), kUser, kPassword);
  const std::string report = local_.path() + "/logfile.txt";
  ASSERT_TRUE(WriteFile(report, "report\nbytes"));

  // The last argument, true, makes the call return only once the job has finished, and no observer
  // is needed.
  auto job = StartUpload("bugs", "bugs", "abc-17-2026-01-02-03-04-05-RC.txt", report, nullptr, true);
  EXPECT_TRUE(job->finished());
  EXPECT_EQ(ReadFile(server.root() + "/bugs/abc-17-2026-01-02-03-04-05-RC.txt"), "report\nbytes");

  EXPECT_TRUE(UploadFileAndWait("bugs", "bugs", "second.txt", report));
  // A folder that does not exist on the server fails the upload.
  EXPECT_FALSE(UploadFileAndWait("missing", "missing", "third.txt", report));
  // A local file that does not exist fails too.
  EXPECT_FALSE(UploadFileAndWait("bugs", "bugs", "fourth.txt", local_.path() + "/no-such-file"));
  EXPECT_FALSE(std::filesystem::exists(server.root() + "/missing"));
}

TEST_F(TransferJobsTest, AWrongPasswordFailsEveryFileWithoutRetrying) {
  PyFtpServer server(kUser, kPassword);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(WriteFile(server.root() + "/a.opus", "a"));
  ASSERT_TRUE(WriteFile(server.root() + "/b.opus", "b"));
  // The settings carry a password the server does not accept.
  WriteFtpSettings(server.address(), kUser, "wrong-pw");

  Recorder recorder;
  auto job = StartDownload({"a.opus", "b.opus"}, local_.path(), &recorder);
  ASSERT_TRUE(recorder.WaitForReports(2));
  ASSERT_TRUE(WaitFor([&] { return job->finished(); }));
  auto reports = recorder.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, "download-error");
  EXPECT_EQ(reports[1].kind, "download-error");
  // One USER for the whole job: a failed login is not retried for the second file.
  EXPECT_EQ(server.CountInLog("USER " + std::string(kUser)), 1);
  EXPECT_TRUE(std::filesystem::is_empty(local_.path()));
}

TEST_F(TransferJobsTest, DownloadNamesMustBePlainFileNames) {
  // The scripted server accepts the login and then answers only QUIT.
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    if (s.Expect("QUIT")) s.Send("221 bye\r\n");
    s.Drain();
  });
  WriteFtpSettings(server.address(), kUser, kPassword);
  Recorder recorder;
  // No path's last name is plain: "songs/" and "" give "", "songs/.." gives "..", "songs\\." gives
  // ".", and the last holds CR LF.
  const std::list<std::string> paths = {"songs/", "songs/..", "songs\\.", "", "x\r\nDELE y"};
  auto job = StartDownload(paths, local_.path(), &recorder);
  ASSERT_TRUE(recorder.WaitForReports(paths.size()));
  ASSERT_TRUE(WaitFor([&] { return job->finished(); }));
  for (const auto& r : recorder.reports()) EXPECT_EQ(r.kind, "download-error") << r.first;
  // Nothing but the login and the goodbye reached the server.
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"USER musician", "PASS s3cr3t!x", "QUIT"}));
  EXPECT_TRUE(std::filesystem::is_empty(local_.path()));
}

TEST_F(TransferJobsTest, LocalNameIsTheTextAfterTheLastSeparator) {
  // "dir/" gives an empty name, and ".." is passed through unchanged; IsPlainFileName, not
  // LocalName, refuses both.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/track.opus", "track.opus"}, {"a\\b\\track.opus", "track.opus"}, {"a/b\\c.opus", "c.opus"},
      {"track.opus", "track.opus"},     {"dir/", ""},                       {"..", ".."},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(Downloader::LocalName(path), name) << path;
  // A separator, a line break, an empty name, "." and ".." each make a name not plain.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\rb", "a\nb"}) EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  EXPECT_FALSE(IsPlainFileName(std::string("a\0b", 3)));
  // Names made only of dots, or starting with one, are plain; only "." and ".." themselves are
  // refused.
  for (const char* good : {"track.opus", "...", ".hidden", "a b"}) EXPECT_TRUE(IsPlainFileName(good)) << good;
}

// Two uploads of one name, the second started while the first is still
// sending (the server takes a few seconds for each): each is stored under a
// temporary name of its own and reports its own success, and the file under
// the final name is one of the two, whole.
TEST_F(TransferJobsTest, TwoUploadsOfOneNameAtOnceEachPublishAWholeFile) {
  PyFtpServer server(kUser, kPassword, 16000);
  ASSERT_TRUE(server.started());
  std::filesystem::create_directories(server.root() + "/temptracks/temp");
  WriteFtpSettings(server.address(), kUser, kPassword);
  const std::string first = local_.path() + "/take_1.opus", second = local_.path() + "/take_2.opus";
  const std::string firstBytes = BinaryPayload(40000), secondBytes = std::string(40000, 'b');
  ASSERT_TRUE(WriteFile(first, firstBytes));
  ASSERT_TRUE(WriteFile(second, secondBytes));

  Recorder recorder;
  auto one = StartUpload("temptracks/temp", "temptracks", "song.opus", first, &recorder, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto two = StartUpload("temptracks/temp", "temptracks", "song.opus", second, &recorder, false);
  ASSERT_TRUE(recorder.WaitForReports(2));
  // Keyed by local path, because the two jobs' reports can come in either order.
  std::map<std::string, std::string> outcome;  // local path -> kind
  for (const auto& r : recorder.reports()) outcome[r.first] = r.kind;
  EXPECT_EQ(outcome[first], "uploaded");
  EXPECT_EQ(outcome[second], "uploaded");
  const std::string stored = ReadFile(server.root() + "/temptracks/song.opus");
  // Either upload may publish last, but a mix of the two contents or a cut-off file fails this
  // test.
  EXPECT_TRUE(stored == firstBytes || stored == secondBytes) << stored.size() << " bytes, neither upload";
  // Both temporary files were moved away; none is left in the temporary folder.
  EXPECT_TRUE(bm::test::FilesIn(server.root() + "/temptracks/temp").empty());
  // Two stores, each under a name that begins with the given ".part-" prefix, so each upload had a
  // temporary name of its own.
  EXPECT_EQ(server.CountInLog("<- STOR temptracks/temp/song.opus.part-"), 2);
}

// The file is opened when the upload is asked for: replaced while the job
// waits for the server's greeting, it is still the first content that is
// sent. A file missing when asked for fails without a connection.
TEST_F(TransferJobsTest, AnUploadSendsTheFileAsItWasWhenAskedFor) {
  // The flag holds back the server's login so the test can replace the file while the job waits.
  std::atomic<bool> greet{false};
  std::mutex storedLock;
  std::string stored;
  ScriptedFtpServer server([&](ScriptedFtpSession& s) {
    // The server waits up to 20 s for the flag before it logs the job in.
    WaitFor([&] { return greet.load(); }, std::chrono::seconds(20));
    s.Login();
    s.ServeUploadAndMove([&](std::string data) {
      std::lock_guard<std::mutex> lock(storedLock);
      stored = std::move(data);
    });
  });
  // The time-outs are long enough to outlast the server's wait for the flag.
  WriteFtpSettings(server.address(), kUser, kPassword, 2000, 20000);
  const std::string take = local_.path() + "/take_1.opus";
  ASSERT_TRUE(WriteFile(take, "the take that was asked for"));
  Recorder recorder;
  auto job = StartUpload("temptracks/temp", "temptracks", "take.opus", take, &recorder, false);
  // An accepted connection means the job has started, and so has opened its file.
  ASSERT_TRUE(WaitFor([&] { return server.connections() == 1; }));
  // A new file under the same path, as a new session's take would be.
  std::filesystem::remove(take);
  ASSERT_TRUE(WriteFile(take, "a later take under the same name"));
  // Lets the scripted server log in and take the upload.
  greet = true;
  ASSERT_TRUE(recorder.WaitForReports(1));
  EXPECT_EQ(recorder.reports()[0].kind, "uploaded");
  {
    // The server's thread writes stored, so it is read under the same lock.
    std::lock_guard<std::mutex> lock(storedLock);
    EXPECT_EQ(stored, "the take that was asked for");
  }

  Recorder missing;
  // A local file that was never written, uploaded synchronously.
  auto none = StartUpload("temptracks/temp", "temptracks", "take.opus", local_.path() + "/take_9.opus", &missing,
                          true);
  ASSERT_EQ(missing.reports().size(), 1u);
  EXPECT_EQ(missing.reports()[0].kind, "upload-error");
  // Still the first job's single connection: the missing file failed before connecting.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(TransferJobsTest, ARefusedStoreGivesOneErrorAndNoRename) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    // The server refuses the store with a 553 reply.
    if (s.ExpectTransfer("STOR")) s.Send("553 Could not create file.\r\n");
    if (s.Expect("QUIT")) s.Send("221 bye\r\n");
    s.Drain();
  });
  WriteFtpSettings(server.address(), kUser, kPassword);
  const std::string take = local_.path() + "/take_2.opus";
  ASSERT_TRUE(WriteFile(take, "take"));
  Recorder recorder;
  auto job = StartUpload("temptracks/temp", "temptracks", "take.opus", take, &recorder, false);
  ASSERT_TRUE(WaitFor([&] { return job->finished(); }));
  auto reports = recorder.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "upload-error");
  EXPECT_EQ(reports[0].first, take);
  EXPECT_EQ(reports[0].second, "Something did not work with the upload");
  // A refused store is not followed by a rename.
  EXPECT_FALSE(server.Received("RNFR"));
  EXPECT_FALSE(server.Received("DELE"));  // the refused store made no file
}

// A store or rename that fails once the server has taken the store leaves
// no temporary file: the job deletes it, says so in the log when the server
// refuses that too, and reports one error.
TEST_F(TransferJobsTest, AFailedStoreOrRenameDeletesTheTemporaryFile) {
  // Each case sets whether the store's final reply fails and what the server replies to the DELE.
  struct Case {
    const char* name;
    bool storeFails;
    const char* deleteReply;
  };
  for (const Case& c : {Case{"rename refused", false, "250 deleted"},
                        Case{"rename refused, delete refused", false, "550 Permission denied."},
                        Case{"store cut short, delete refused", true, "550 Permission denied."}}) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer server([&c](ScriptedFtpSession& s) {
      s.Login();
      // The data is taken in full and the data connection closed; the final reply then decides
      // whether the store counts as done.
      if (s.ExpectTransfer("STOR") && s.AcceptData()) {
        s.Send("150 send it\r\n");
        s.ReadData();
        s.CloseData();
        s.Send(c.storeFails ? "451 Local error in processing.\r\n" : "226 stored\r\n");
      }
      // The rename steps come only when the store succeeded, and the RNTO is then refused.
      if (!c.storeFails && s.Expect("RNFR")) s.Send("350 ready for destination\r\n");
      if (!c.storeFails && s.Expect("RNTO")) s.Send("550 Rename failed.\r\n");
      if (s.Expect("DELE")) s.Send(std::string(c.deleteReply) + "\r\n");
      if (s.Expect("QUIT")) s.Send("221 bye\r\n");
      s.Drain();
    });
    WriteFtpSettings(server.address(), kUser, kPassword);
    const std::string take = local_.path() + "/take_3.opus";
    ASSERT_TRUE(WriteFile(take, "take"));
    bm::test::LogCapture log;
    Recorder recorder;
    // A synchronous upload, so its report is present when the call returns.
    auto job = StartUpload("temptracks/temp", "temptracks", "take.opus", take, &recorder, true);
    auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "upload-error");
    // RNTO reaches the server only in the cases where the store succeeded.
    EXPECT_EQ(server.Received("RNTO temptracks/take.opus"), !c.storeFails);

    std::string temporary;
    for (const auto& command : server.commands())
      if (command.rfind("STOR ", 0) == 0) temporary = command.substr(5);
    // The temporary name lies in the temporary folder and starts with the final name plus
    // ".part-".
    ASSERT_EQ(temporary.rfind("temptracks/temp/take.opus.part-", 0), 0u) << temporary;
    EXPECT_TRUE(server.Received("DELE " + temporary));
    EXPECT_TRUE(server.Received("QUIT"));
    // A reply starting with '2' means the delete succeeded: "250 deleted" does, and "550
    // Permission denied." does not.
    const bool deleted = c.deleteReply[0] == '2';
    // One log line for a refused delete, none for a successful one.
    EXPECT_EQ(log.Count("could not be deleted"), deleted ? 0u : 1u);
    if (!deleted) {
      EXPECT_TRUE(log.Contains(temporary));
    }
  }
}

TEST_F(TransferJobsTest, AnUploadNameThatLeavesItsFolderIsRefusedWithoutConnecting) {
  // This server never answers, so any connection at all would be counted.
  ScriptedFtpServer server([](ScriptedFtpSession& s) { s.Drain(); });
  WriteFtpSettings(server.address(), kUser, kPassword);
  const std::string take = local_.path() + "/take.opus";
  ASSERT_TRUE(WriteFile(take, "take"));
  // A parent reference, a subfolder, ".." and an embedded CR LF are each refused.
  for (const char* name : {"../take.opus", "a/b.opus", "..", "x\r\nDELE y"}) {
    Recorder recorder;
    auto job = StartUpload("temptracks/temp", "temptracks", name, take, &recorder, true);
    auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u) << name;
    EXPECT_EQ(reports[0].kind, "upload-error");
  }
  // None of the four uploads connected.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(TransferJobsTest, WithoutAPasswordNothingIsSentAndEveryFileFails) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) { s.Drain(); });
  // An empty password in the settings.
  WriteFtpSettings(server.address(), kUser, "");
  Recorder recorder;
  auto job = StartDownload({"a.opus", "b.opus"}, local_.path(), &recorder);
  ASSERT_TRUE(recorder.WaitForReports(2));
  EXPECT_EQ(recorder.reports()[0].kind, "download-error");
  EXPECT_EQ(recorder.reports()[1].kind, "download-error");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(TransferJobsTest, ASilentServerFailsTheJobAfterTheReplyTimeOut) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) { s.Drain(); });
  // Short time-outs, so the silent server fails the job quickly.
  WriteFtpSettings(server.address(), kUser, kPassword, 1000, 200);
  const std::string report = local_.path() + "/logfile.txt";
  ASSERT_TRUE(WriteFile(report, "r"));
  // The server never sends its greeting, so the wait for it runs out.
  EXPECT_FALSE(UploadFileAndWait("bugs", "bugs", "r.txt", report));
}

TEST_F(TransferJobsTest, TheOwnerCanStopARunningJobAndNothingMoreIsReported) {
  std::atomic<bool> connected{false};
  ScriptedFtpServer server([&](ScriptedFtpSession& s) {
    connected = true;
    // Drain keeps the connection open and silent, so the job blocks waiting for the greeting.
    s.Drain();  // silent until the client goes away
  });
  // Long time-outs: only the stop can end the wait soon.
  WriteFtpSettings(server.address(), kUser, kPassword, 60000, 600000);
  Recorder recorder;
  auto job = StartDownload({"a.opus", "b.opus"}, local_.path(), &recorder);
  ASSERT_TRUE(WaitFor([&] { return connected.load(); }));
  // After Stop returns, no report has been given, because reports are held back once the job is
  // stopped.
  job->Stop();
  EXPECT_TRUE(recorder.reports().empty());
  // The server becomes idle once the job's connection has closed.
  EXPECT_TRUE(WaitFor([&] { return server.Idle(); }));  // the connection was closed
  job.reset();  // a stopped job can be destroyed
}

// Sets its flag when the thread it belongs to ends (thread-local objects are
// destroyed as the thread exits, before a join of it returns).
struct ThreadEndMark {
  // Points at the flag to set; it stays null on any thread that was not armed.
  std::atomic<bool>* ended = nullptr;
  ~ThreadEndMark() {
    if (ended) *ended = true;
  }
};
// Each thread has its own mark, and only the one armed in Drop points at the flag, so only the job
// thread's exit sets it.
thread_local ThreadEndMark t_endMark;

// Drops its job from inside the job's first report, as an owner that forgets
// a job when it hears from it might.
class DropOnFirstReport : public FtpDownloadObserver {
 public:
  // Either kind of report drops the job, so whichever file comes first ends it.
  void OnFtpFileDownloaded(std::string, std::string) override { Drop(); }
  void OnFtpFileDownloadError(std::string, std::string) override { Drop(); }
  // Stored under the lock that Drop also takes on the job's thread.
  void Keep(std::unique_ptr<FtpTransferJob> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
  }
  int reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::atomic<bool> jobThreadEnded{false};

 private:
  void Drop() {
    // Drop runs on the job's thread, so arming the mark here ties the flag to that thread's exit.
    t_endMark.ended = &jobThreadEnded;
    std::unique_ptr<FtpTransferJob> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++reports_;
      // The job is moved out under the lock but destroyed outside it, so the lock is not held
      // while the job winds down.
      dropped = std::move(job_);
    }
    dropped.reset();  // on the job's own thread
  }
  std::mutex mutex_;
  std::unique_ptr<FtpTransferJob> job_;
  // Counts reports; a value above 1 would mean the job reported again after being dropped.
  int reports_ = 0;
};

TEST_F(TransferJobsTest, AJobDroppedFromItsOwnReportStopsWithoutHarm) {
  std::atomic<bool> go{false};
  ScriptedFtpServer server([&](ScriptedFtpSession& s) {
    // The server waits for the flag so that Keep has stored the job before any report can drop it.
    WaitFor([&] { return go.load(); });
    s.Login();
    // Commands are read until the client closes the connection, which gives an empty line, or
    // sends QUIT.
    for (std::string line = s.Read(); !line.empty(); line = s.Read()) {
      if (line == "QUIT") {
        s.Send("221 bye\r\n");
        break;
      }
      if (line == "PASV") {
        // The PASV reply gives the port of a listener just opened for data.
        s.Send(ScriptedFtpSession::PasvReply(s.OpenPassive()));
      } else if (line.rfind("RETR", 0) == 0 && s.AcceptData()) {
        s.Send("150 here\r\n");
        s.SendData("track bytes");
        s.CloseData();
        s.Send("226 done\r\n");
      } else {
        // Any other command, such as TYPE or SIZE, is answered with a plain 200.
        s.Send("200 ok\r\n");
      }
    }
    s.Drain();
  });
  WriteFtpSettings(server.address(), kUser, kPassword);
  DropOnFirstReport observer;
  observer.Keep(StartDownload({"a.opus", "b.opus", "c.opus"}, local_.path(), &observer));
  go = true;
  ASSERT_TRUE(WaitFor([&] { return observer.reports() >= 1; }));
  // One connection in all, and the server has gone idle, so the dropped job closed its connection.
  ASSERT_TRUE(WaitFor([&] { return server.connections() == 1 && server.Idle(); }));
  EXPECT_EQ(observer.reports(), 1);  // the rest was cancelled
  EXPECT_EQ(ReadFile(local_.path() + "/a.opus"), "track bytes");
  // The owner's shutdown joins the dropped job's thread: it has ended when
  // the call returns, and no other thread was left to do it.
  JoinDroppedTransferJobs();
  // Set only by the job thread's exit, so the thread had ended when the join returned.
  EXPECT_TRUE(observer.jobThreadEnded.load());
}

TEST_F(TransferJobsTest, SettingsComeFromTheSettingsFileWithTheDefaults) {
  // The fixture's home holds no settings file yet, so every value is a default.
  FtpSettings defaults = LoadFtpSettings();
  EXPECT_EQ(defaults.userName, "zavivevara");
  EXPECT_EQ(defaults.serverAddress, kDefaultFtpServerAddress);
  EXPECT_FALSE(defaults.hasPassword);
  EXPECT_EQ(defaults.timeouts.connectMs, FtpTimeouts{}.connectMs);

  quvo::platform::Settings file;
  file.Set("ftp.host", "127.0.0.1:2121");
  file.Set("ftp.password", "pw");
  // A negative time-out is a bad value for the loader.
  file.Set("ftp.reply_timeout_ms", "-5");
  file.Set("ftp.connect_timeout_ms", "250");
  file.Set("ftp.transfer_timeout_ms", "90000");
  // Written to the default path inside the test's own home, where LoadFtpSettings reads.
  ASSERT_TRUE(file.SaveTo(quvo::platform::Settings::DefaultPath()));
  FtpSettings loaded = LoadFtpSettings();
  EXPECT_EQ(loaded.serverAddress, "127.0.0.1:2121");
  EXPECT_EQ(loaded.userName, "zavivevara");
  EXPECT_EQ(loaded.password, "pw");
  EXPECT_TRUE(loaded.hasPassword);
  EXPECT_EQ(loaded.timeouts.connectMs, 250);
  EXPECT_EQ(loaded.timeouts.replyMs, FtpTimeouts{}.replyMs);  // a bad value keeps the default
  EXPECT_EQ(loaded.timeouts.transferMs, 90000);
  // The default transfer time-out is 15 * 60 * 1000 = 900000 ms, fifteen minutes.
  EXPECT_EQ(defaults.timeouts.transferMs, 15 * 60 * 1000);
}

}  // namespace
}  // namespace quvo::utilities
