// Log files, lock file, log reports and the archive, in a data folder of the
// test's own, with an uploader that records what it is given.
#include "common/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <regex>

#include "common/utilities.h"
#include "tests/support/test_support.h"

namespace quvo::logging {
namespace {

namespace fs = std::filesystem;
using bm::test::FilesIn;
using bm::test::ReadFile;
using bm::test::WriteFile;

// Matches the timestamp inside report names: a four-digit year and five two-digit fields, all
// joined by hyphens. It is the layout that strftime "%Y-%m-%d-%H-%M-%S" gives further down. Every
// name check appends it to a prefix, for example "abc-17-" + kStamp + "-RC\\.txt".
const std::string kStamp = R"(\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2})";

// Records one call to the recording uploader. It holds the three names the call was given and the
// bytes of the local file, read during the call. The record therefore shows what was sent, even if
// the report is later rebuilt, moved or removed.
struct Upload {
  std::string tempFolder, destFolder, remoteName, bytes;
};

// Wraps GetClientVersion, which fills an out-parameter, so that the expected report text can be
// built in one expression.
std::string Version() {
  std::string version;
  quvo::utilities::GetClientVersion(version);
  return version;
}

// Gives each test a private data home, an uploader that records its calls, and a teardown that
// resets the logger state shared by the whole process.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures this. It returns uploadResult_ as it is at the time of the call, so a
    // test can make later uploads fail by changing the field partway through.
    SetLogReportUploader([this](const std::string& temp, const std::string& dest, const std::string& remote,
                                const std::string& local) {
      // The file is read inside the call because the caller may replace or delete the local file
      // as soon as the upload returns.
      uploads_.push_back({temp, dest, remote, ReadFile(local)});
      return uploadResult_;
    });
  }
  void TearDown() override {
    // Background uploads call the lambda, which captures this. The fixture waits for them (up to
    // 30 s) before it removes the uploader, so no upload touches uploads_ after the fixture is
    // gone.
    EXPECT_TRUE(WaitForReportUploads(std::chrono::seconds(30)));
    SetLogReportUploader(nullptr);
    // Logging is switched off and the minimum is put back to Info. The sinks added by InitLogging
    // are removed, so the next test starts with no file sink.
    SetLoggingEnabled(false);
    SetMinimumSeverity(Info);
    boost::log::core::get()->remove_all_sinks();
  }

  // Creates the current log folder first, then writes each (name, bytes) pair into it. An ASSERT
  // failure here returns only from this helper; the calling test keeps running.
  void LeaveLogFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(CurrentLogFolder());
    for (const auto& [name, bytes] : files) ASSERT_TRUE(WriteFile(CurrentLogFolder() + "/" + name, bytes));
  }

  // Every path the library builds comes from home_.data(), so each test works in its own folder
  // tree.
  bm::test::ScopedXdgHome home_;
  std::vector<Upload> uploads_;
  // Defaults to success. Tests that need the server to refuse uploads set it to false.
  bool uploadResult_ = true;
};

TEST_F(LogFilesTest, FoldersLiveUnderTheDataFolder) {
  // All four paths sit under one fixed subfolder of the data folder. The report file sits inside
  // the current log folder, next to the log files it is built from.
  const std::string base = home_.data() + "/brindlemoor/logging";
  EXPECT_EQ(CurrentLogFolder(), base + "/current_log");
  EXPECT_EQ(ArchivedLogFolder(), base + "/archived_logs");
  EXPECT_EQ(LockFilePath(), base + "/.lock");
  EXPECT_EQ(LogReportPath(), base + "/current_log/logfile.txt");
}

// A session id is kept only when its characters and length pass a check; otherwise it becomes
// "no-session-id". A user id of -1 becomes "no-user-id". Any other negative id is printed as it
// is, which gives the double hyphen in "abc--7-".
TEST_F(LogFilesTest, RemoteNamesFromAwkwardSessionIds) {
  struct Case {
    std::string sessionId;
    int userId;
    std::string prefix;
  };
  // Among these cases, only letters, digits, '_', '.' and '-' survive. Spaces, '/', '\', ':', '*',
  // CR/LF, NUL and non-ASCII bytes all cause the fallback. A length of 100 passes and a length of
  // 101 does not.
  const Case cases[] = {
      {"abc", 17, "abc-17-"},
      {"", -1, "no-session-id-no-user-id-"},
      {"", 5, "no-session-id-5-"},
      {"abc", -1, "abc-no-user-id-"},
      {"abc", -7, "abc--7-"},
      {"Session_2.x-9", 0, "Session_2.x-9-0-"},
      {"..", 3, "..-3-"},  // harmless: it never stands alone as a name
      {"a/b", 3, "no-session-id-3-"},
      {"..\\..\\x", 3, "no-session-id-3-"},
      {"../../etc/passwd", 3, "no-session-id-3-"},
      {"a b", 3, "no-session-id-3-"},
      {"a\r\nDELE x", 3, "no-session-id-3-"},
      {std::string("a\0b", 3), 3, "no-session-id-3-"},
      {"s\xc3\xa9ssion", 3, "no-session-id-3-"},
      {"a:b", 3, "no-session-id-3-"},
      {"*", 3, "no-session-id-3-"},
      {std::string(100, 'x'), 3, std::string(100, 'x') + "-3-"},
      {std::string(101, 'x'), 3, "no-session-id-3-"},
  };
  for (const auto& c : cases) {
    std::string name = RemoteLogFileName(c.sessionId, c.userId);
    // The inner regex_replace puts a backslash before every '.' or '\' in the prefix ("$&" is the
    // whole match). For example, "..-3-" becomes "\.\.-3-", so a dot in the prefix matches only a
    // literal dot. The timestamp and "-RC.txt" follow.
    EXPECT_TRUE(std::regex_match(name, std::regex(std::regex_replace(c.prefix, std::regex(R"([.\\])"), R"(\$&)") +
                                                  kStamp + "-RC\\.txt")))
        << name;
  }
  // The timestamp used in names is the same string TimestampString returns.
  EXPECT_TRUE(std::regex_match(TimestampString(), std::regex(kStamp)));
}

TEST_F(LogFilesTest, PicksTheNewestLogFilesByTheirCounter) {
  struct Case {
    std::string label;
    // Sizes are set with ftruncate, so the files are sparse. A size as large as
    // kReportSecondFileLimit then costs no disk space.
    std::vector<std::pair<std::string, uintmax_t>> files;  // name, size (sparse)
    std::string newest, second;
  };
  // The newest file is found by its numeric counter, not by text order: logfile100 beats
  // logfile99. The second newest is left out when the newest file's size reaches
  // kReportSecondFileLimit; one byte below the limit, it is kept. Names that do not fit
  // logfileNN.log are ignored.
  const Case cases[] = {
      {"none", {}, "", ""},
      {"only other files", {{"logfile.txt", 10}, {"notes.log", 5}, {"logfile7.log.bak", 5}}, "", ""},
      {"one", {{"logfile00.log", 300}}, "logfile00.log", ""},
      {"two", {{"logfile00.log", 300}, {"logfile01.log", 200}, {"logfile.txt", 9}}, "logfile01.log", "logfile00.log"},
      {"counter past 99",
       {{"logfile98.log", 1}, {"logfile99.log", 1}, {"logfile100.log", 1}},
       "logfile100.log",
       "logfile99.log"},
      {"very large newest", {{"logfile00.log", 300}, {"logfile01.log", kReportSecondFileLimit}}, "logfile01.log", ""},
      {"just below the limit",
       {{"logfile00.log", 300}, {"logfile01.log", kReportSecondFileLimit - 1}},
       "logfile01.log",
       "logfile00.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case uses a fresh directory, so no files carry over from earlier cases. This is also
    // why open() needs no O_TRUNC.
    bm::test::TempDir dir;
    for (const auto& [name, size] : c.files) {
      int fd = ::open((dir.path() + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    }
    // A counter of 50 would make this entry the newest in every case. The expected results show
    // that a directory is skipped.
    fs::create_directory(dir.path() + "/logfile50.log");  // a folder is never a log file
    // Both fields are full paths, or empty when there is no such file.
    ReportSources sources = PickReportSources(dir.path());
    EXPECT_EQ(sources.newest, c.newest.empty() ? "" : dir.path() + "/" + c.newest);
    EXPECT_EQ(sources.secondNewest, c.second.empty() ? "" : dir.path() + "/" + c.second);
  }
  // The extension check is case-sensitive and needs the dot: ".LOG" fails, and so does a bare
  // "log".
  EXPECT_TRUE(EndsWithLogExtension("a/logfile00.log"));
  EXPECT_FALSE(EndsWithLogExtension("logfile00.LOG"));
  EXPECT_FALSE(EndsWithLogExtension("log"));
}

TEST_F(LogFilesTest, ReportLayoutFromTheNewestFiles) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    std::string reason;
    std::string body;  // before the version line
    // The default member initializer copies reason. Only the case with several lines gives an
    // escaped form of its own.
    std::string writtenReason = reason;
  };
  const Case cases[] = {
      {"two files and a reason", {{"logfile00.log", "first\n"}, {"logfile01.log", "second\n"}}, "asked", "first\nsecond\n"},
      {"no reason", {{"logfile00.log", "first\n"}, {"logfile01.log", "second\n"}}, "", "first\nsecond\n"},
      {"empty newest", {{"logfile00.log", "first\n"}, {"logfile01.log", ""}}, "asked", "first\n"},
      {"no log files", {}, "asked", ""},
      {"three files", {{"logfile08.log", "a"}, {"logfile09.log", "b"}, {"logfile10.log", "c"}}, "", "bc"},
      // The page's reason cannot add a line that reads as a record.
      {"a reason of several lines",
       {{"logfile00.log", "first\n"}},
       "asked\n[2026-12-15 10:00:00.000000] [Error] [Thread: 1] forged\xe2\x80\xa8too",
       "first\n",
       "asked\\n[2026-12-15 10:00:00.000000] [Error] [Thread: 1] forged\\u2028too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous case's log files and report, so that only this case's files feed the
    // report.
    fs::remove_all(CurrentLogFolder());
    LeaveLogFiles(c.files);
    BuildLogReport(c.reason);
    // The layout is: the body, a newline, the version line, and then, only when the reason is not
    // empty, a line with the reason. For example: "first\nsecond\n" + "\n" + version line +
    // "\nReason why the logfile was sent: asked".
    std::string expected = c.body + "\nbrindlemoor Client Version " + Version();
    if (!c.reason.empty()) expected += "\nReason why the logfile was sent: " + c.writtenReason;
    EXPECT_EQ(ReadFile(LogReportPath()), expected);
  }
  // Without the folder nothing is built.
  fs::remove_all(CurrentLogFolder());
  BuildLogReport("asked");
  // BuildLogReport does not create the current log folder; with no folder, it writes nothing.
  EXPECT_FALSE(fs::exists(CurrentLogFolder()));
}

TEST_F(LogFilesTest, LockFileAndTheReportNameItGives) {
  fs::create_directories(LoggingFolder());
  // Only the logging folder exists and there is no lock file, which counts as a clean shutdown.
  EXPECT_TRUE(WasShutDownCleanly());
  // With no lock file to read, both parts of the name fall back to their defaults.
  EXPECT_TRUE(std::regex_match(LogReportNameFromLockFile(), std::regex("no-session-id-no-user-id-" + kStamp + "-RC\\.txt")));

  // The lock file holds the session id on its first line and the user id on its second. Its
  // existence alone marks the run as not yet shut down cleanly.
  WriteLockFile("", -1);
  EXPECT_EQ(ReadFile(LockFilePath()), "\n-1");
  EXPECT_FALSE(WasShutDownCleanly());
  EXPECT_TRUE(std::regex_match(LogReportNameFromLockFile(), std::regex("no-session-id-no-user-id-" + kStamp + "-RC\\.txt")));

  // Overwrites both lines, so names taken from the lock file now carry this session and user.
  UpdateLockFile("abc", 17);
  EXPECT_EQ(ReadFile(LockFilePath()), "abc\n17");
  EXPECT_TRUE(std::regex_match(LogReportNameFromLockFile(), std::regex("abc-17-" + kStamp + "-RC\\.txt")));

  // The user id is parsed leniently: leading spaces are skipped, trailing junk is ignored ("
  // 42xyz" gives 42), a missing id gives 0, and an overflow clamps to 2147483647. An empty session
  // line gives "no-user-id" even with 17, whereas RemoteLogFileName("", 5) keeps the 5.
  const std::pair<std::string, std::string> odd[] = {
      {"abc\n  42xyz", "abc-42-"},
      {"abc\n", "abc-0-"},
      {"abc", "abc-0-"},
      {"abc\n99999999999999999999", "abc-2147483647-"},
      {"../x\n5", "no-session-id-5-"},
      {"\n17", "no-session-id-no-user-id-"},
  };
  for (const auto& [bytes, prefix] : odd) {
    ASSERT_TRUE(WriteFile(LockFilePath(), bytes));
    // rfind(prefix, 0) == 0 is a starts-with test; a name containing the prefix further in does
    // not pass.
    EXPECT_EQ(LogReportNameFromLockFile().rfind(prefix, 0), 0u) << bytes;
  }
  // Removing the lock file turns the state back into a clean shutdown.
  RemoveLockFile();
  EXPECT_TRUE(WasShutDownCleanly());
  RemoveLockFile();  // a missing lock file is fine
}

TEST_F(LogFilesTest, UploadLimitAtItsBoundary) {
  fs::create_directories(CurrentLogFolder());
  struct Case {
    uintmax_t size;
    bool uploaderResult;
    bool result;
    bool called;
  };
  // A report of exactly kMaxUploadedReportSize bytes is uploaded. One byte more is refused before
  // the uploader is called. An empty report is uploaded. When the uploader returns false,
  // UploadLogReport returns false even though the call was made.
  const Case cases[] = {
      {kMaxUploadedReportSize, true, true, true},
      {kMaxUploadedReportSize + 1, true, false, false},
      {0, true, true, true},
      {10, false, false, true},  // a failed upload is a failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Resets the record and the uploader's answer for each case, so the count checked below
    // belongs to this case only.
    uploads_.clear();
    uploadResult_ = c.uploaderResult;
    ASSERT_TRUE(WriteFile(LogReportPath(), std::string(c.size, 'r')));
    EXPECT_EQ(UploadLogReport("name-RC.txt"), c.result);
    ASSERT_EQ(uploads_.size(), c.called ? 1u : 0u);
    if (c.called) {
      // Both the temporary and the destination folder passed to the uploader are "bugs".
      EXPECT_EQ(uploads_[0].tempFolder, "bugs");
      EXPECT_EQ(uploads_[0].destFolder, "bugs");
      EXPECT_EQ(uploads_[0].remoteName, "name-RC.txt");
      EXPECT_EQ(uploads_[0].bytes.size(), c.size);
    }
  }
  uploads_.clear();
  fs::remove(LogReportPath());
  // With no report file, the upload fails and the uploader is not called.
  EXPECT_FALSE(UploadLogReport("name-RC.txt"));  // no report
  ASSERT_TRUE(WriteFile(LogReportPath(), "r"));
  SetLogReportUploader(nullptr);
  // With the uploader removed, the upload fails. uploads_ staying empty shows that the recording
  // lambda is no longer reached.
  EXPECT_FALSE(UploadLogReport("name-RC.txt"));  // nobody to upload it
  EXPECT_TRUE(uploads_.empty());
}

TEST_F(LogFilesTest, SendLogReportBuildsWithTheReasonAndUploadsUnderTheSessionName) {
  LeaveLogFiles({{"logfile00.log", "one\n"}});
  // SendLogReport builds the report with the given reason and uploads it under a name made from
  // the session id and user id.
  EXPECT_TRUE(SendLogReport("sess-1", 4, "Asked by the page"));
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_TRUE(std::regex_match(uploads_[0].remoteName, std::regex("sess-1-4-" + kStamp + "-RC\\.txt")));
  EXPECT_EQ(uploads_[0].bytes,
            "one\n\nbrindlemoor Client Version " + Version() + "\nReason why the logfile was sent: Asked by the page");
  EXPECT_TRUE(fs::exists(LogReportPath()));  // not archived
  // A refusal from the uploader is passed on as false from SendLogReport.
  uploadResult_ = false;
  EXPECT_FALSE(SendLogReport("sess-1", 4, "again"));
}

// The program ends while a page's report is still uploading on the report
// thread: the final report waits, so the upload sends the page's report
// whole and the archive gets the final one, not a mix of the two.
TEST_F(LogFilesTest, TheFinalReportWaitsForAnUploadUnderWay) {
  // The second argument lets the crash report be uploaded; a test further down passes false and
  // sees no upload. InitLogging also adds the file sink that Log writes to.
  ASSERT_TRUE(InitLogging(Info, true));
  Log(Info, "a line before the page's report", FILLOG);
  // uploading tells the test that an upload has started. release keeps the upload waiting until
  // the test lets it go.
  std::atomic<bool> uploading{false}, release{false};
  std::string uploaded;
  // Replaces the fixture's uploader. It captures locals by reference, which holds only because
  // report.get() below waits for the upload before the test returns.
  SetLogReportUploader([&](const std::string&, const std::string&, const std::string&, const std::string& local) {
    uploading = true;
    // The 20 s cap turns a wrong ordering into a failed check instead of a hang.
    bm::test::WaitFor([&] { return release.load(); }, std::chrono::seconds(20));
    // The report is read only after the wait. If the final report had overwritten the file in the
    // meantime, uploaded would hold the final text, and the checks below would see it.
    uploaded = ReadFile(local);
    return true;
  });
  auto report = std::async(std::launch::async, [] { return SendLogReport("sess-1", 4, "Asked by the page"); });
  // DeinitLogging starts only once the upload is under way; otherwise the two would not overlap.
  ASSERT_TRUE(bm::test::WaitFor([&] { return uploading.load(); }));
  auto deinit = std::async(std::launch::async, [] { DeinitLogging(); });
  // Room for the final report to get in the upload's way (it must not).
  deinit.wait_for(std::chrono::milliseconds(200));
  release = true;
  // The page's upload succeeds even though DeinitLogging has begun.
  EXPECT_TRUE(report.get());
  deinit.get();

  EXPECT_NE(uploaded.find("a line before the page's report"), std::string::npos);
  EXPECT_NE(uploaded.find("Reason why the logfile was sent: Asked by the page"), std::string::npos) << uploaded;
  // Exactly one archived file is expected: the final report, which has DeinitLogging's own line
  // and no reason line.
  auto archived = FilesIn(ArchivedLogFolder());
  ASSERT_EQ(archived.size(), 1u);
  const std::string finalReport = ReadFile(ArchivedLogFolder() + "/" + archived[0]);
  EXPECT_NE(finalReport.find("DeinitLogging: Trying to create and archive the final logfile."), std::string::npos);
  EXPECT_EQ(finalReport.find("Reason why"), std::string::npos);
}

// An upload that never ends (a stalling FTP server) holds up neither the
// start, whose report of the unclean run uploads in the background, nor the
// end, which waits kReportUploadExitWait and then stops the uploads under way.
TEST_F(LogFilesTest, AStalledReportUploadHoldsUpNeitherTheStartNorTheEnd) {
  std::mutex mutex;
  std::condition_variable stopChanged;
  bool stopped = false;
  std::vector<bool> stopCalls;
  std::atomic<int> uploading{0};
  // The second callback is a stop switch. It is called with false to allow uploads and with true
  // to stop the ones under way, and each call is recorded in stopCalls.
  SetLogReportUploader(
      [&](const std::string&, const std::string&, const std::string&, const std::string&) {
        // Counts the uploads that have started, so the test can wait for the first and the second
        // one.
        ++uploading;
        std::unique_lock<std::mutex> lock(mutex);
        // Stalls until stopped (a minute at most, so that a wrong program
        // fails the test instead of hanging it).
        stopChanged.wait_for(lock, std::chrono::seconds(60), [&] { return stopped; });
        // Returns false because the stalled upload ends only when it is stopped, not because it
        // was sent.
        return false;
      },
      [&](bool stop) {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = stop;
        stopCalls.push_back(stop);
        stopChanged.notify_all();
      });

  fs::create_directories(LoggingFolder());
  // A lock file left in place marks the previous run as unclean, so InitLogging reports it under
  // "abc-17-".
  ASSERT_TRUE(WriteFile(LockFilePath(), "abc\n17"));
  LeaveLogFiles({{"logfile00.log", "the crashed run"}});
  auto start = std::async(std::launch::async, [] { return InitLogging(Info, true); });
  // The 10 s limit, far below the 60 s stall, shows that the start does not wait for the upload.
  ASSERT_EQ(start.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(start.get());
  // Started, archived, and the upload still under way.
  EXPECT_TRUE(bm::test::WaitFor([&] { return uploading.load() == 1; }));
  // The crash report is archived before its upload has finished.
  EXPECT_EQ(FilesIn(ArchivedLogFolder()).size(), 1u);
  // The new run writes its own lock file with the default contents.
  EXPECT_EQ(ReadFile(LockFilePath()), "\n-1");
  // WaitForReportUploads returns false when the time runs out with an upload still pending.
  EXPECT_FALSE(WaitForReportUploads(std::chrono::milliseconds(100)));

  // The page asks for a report; it stalls too, on the report thread.
  auto pageReport = std::async(std::launch::async, [] { return SendLogReport("sess", 3, "Asked by the page"); });
  EXPECT_TRUE(bm::test::WaitFor([&] { return uploading.load() == 2; }));

  // end holds the moment DeinitLogging starts.
  const auto end = std::chrono::steady_clock::now();
  auto deinit = std::async(std::launch::async, [] { DeinitLogging(); });
  // A stalled uploader returns only after 60 s or a stop, so finishing within 20 s shows that
  // DeinitLogging stopped the uploads.
  ASSERT_EQ(deinit.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  deinit.get();
  const auto took = std::chrono::steady_clock::now() - end;
  // DeinitLogging lets the whole kReportUploadExitWait pass before it calls stop.
  EXPECT_GE(took, kReportUploadExitWait);  // the uploads were given their while
  // The stopped upload returned false, so the page's SendLogReport reports failure.
  EXPECT_FALSE(pageReport.get());
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(stopCalls, (std::vector<bool>{false, true}));  // allowed at the start, stopped at the end
  }
  // A clean end removes the lock file and archives its final report next to the crash report.
  EXPECT_FALSE(fs::exists(LockFilePath()));
  EXPECT_EQ(FilesIn(ArchivedLogFolder()).size(), 2u);  // the final report too
  // No new upload starts after the end.
  EXPECT_FALSE(SendLogReport("sess", 3, "too late"));
  // The counter stays at 2: after DeinitLogging, SendLogReport returns false without calling the
  // uploader.
  EXPECT_EQ(uploading.load(), 2);
}

// The report of an unclean run whose upload the end stopped is uploaded at
// the next start, under the same name; one whose upload the server refused
// is not tried again.
TEST_F(LogFilesTest, AReportUploadStoppedAtTheEndIsUploadedAtTheNextStart) {
  std::mutex mutex;
  std::condition_variable stopChanged;
  bool stopped = false, stall = true;
  SetLogReportUploader(
      [&](const std::string& temp, const std::string& dest, const std::string& remote, const std::string& local) {
        std::unique_lock<std::mutex> lock(mutex);
        // While stall is set, the uploader waits for a stop, so the first run's crash upload is
        // still open when DeinitLogging stops it.
        if (stall) {
          stopChanged.wait_for(lock, std::chrono::seconds(60), [&] { return stopped; });
          return false;
        }
        // Once stall is cleared, the call is recorded but then refused. This lets the test check
        // that a refusal is final.
        uploads_.push_back({temp, dest, remote, ReadFile(local)});
        return false;  // refused by the server
      },
      [&](bool stop) {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = stop;
        stopChanged.notify_all();
      });
  fs::create_directories(LoggingFolder());
  ASSERT_TRUE(WriteFile(LockFilePath(), "abc\n17"));
  LeaveLogFiles({{"logfile00.log", "the crashed run"}});
  // This run starts after an unclean one, so the "abc-17-" report is archived and its upload
  // stalls.
  ASSERT_TRUE(InitLogging(Info, true));
  EXPECT_FALSE(WaitForReportUploads(std::chrono::milliseconds(100)));  // stalled
  DeinitLogging();
  auto archived = FilesIn(ArchivedLogFolder());
  ASSERT_EQ(archived.size(), 2u);  // the crashed run's report and the final one
  // The listing order is not known, so the crash report is picked by its prefix. The final
  // report's name comes from the default lock file.
  const std::string name = archived[0].rfind("abc-17-", 0) == 0 ? archived[0] : archived[1];
  ASSERT_EQ(name.rfind("abc-17-", 0), 0u) << name;

  {
    std::lock_guard<std::mutex> lock(mutex);
    stall = false;
  }
  // The stopped upload is tried again at the next start. It keeps its archived name and sends the
  // archived bytes unchanged.
  ASSERT_TRUE(InitLogging(Info, true));
  ASSERT_TRUE(WaitForReportUploads(std::chrono::seconds(30)));
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].remoteName, name);
  EXPECT_EQ(uploads_[0].bytes, ReadFile(ArchivedLogFolder() + "/" + name));
  EXPECT_NE(uploads_[0].bytes.find("the crashed run"), std::string::npos);
  DeinitLogging();

  ASSERT_TRUE(InitLogging(Info, true));
  ASSERT_TRUE(WaitForReportUploads(std::chrono::seconds(30)));
  // A third start sends nothing; the refusal in the second run was final.
  EXPECT_EQ(uploads_.size(), 1u);  // refused: not tried again
  DeinitLogging();
}

// Sets both the access and the modification time to the given second. A flags value of 0 follows
// symlinks.
void SetMtime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST_F(LogFilesTest, ArchivingPrunesTheArchiveToItsBound) {
  struct Case {
    int before;
    int deleted;
  };
  // Each pair is (earlier reports, how many of the oldest are deleted). For example, 35 loses 5
  // (ages 0 to 4) and gains the new report, leaving 31 files. With 30 or fewer, nothing is
  // deleted.
  for (const Case c : {Case{35, 5}, Case{31, 1}, Case{30, 0}, Case{3, 0}}) {
    SCOPED_TRACE(c.before);
    fs::remove_all(LoggingFolder());
    fs::create_directories(ArchivedLogFolder());
    // i = 0 gets the oldest modification time, and each later file is 60 s newer.
    const time_t base = 1600000000;
    // Written newest first, so that the listing order is not the age order.
    for (int i = c.before - 1; i >= 0; --i) {
      std::string path = ArchivedLogFolder() + "/old-" + std::to_string(i) + "-RC.txt";
      ASSERT_TRUE(WriteFile(path, "old"));
      SetMtime(path, base + i * 60);
    }
    fs::create_directories(CurrentLogFolder());
    ASSERT_TRUE(WriteFile(LogReportPath(), "new report"));
    // Gives the new archived report the "abc-17-" prefix, so it can be told apart from the "old-"
    // files.
    WriteLockFile("abc", 17);
    ArchiveLogs();
    auto files = FilesIn(ArchivedLogFolder());
    EXPECT_EQ(files.size(), static_cast<size_t>(c.before - c.deleted + 1));
    for (int i = 0; i < c.before; ++i) {
      bool kept = fs::exists(ArchivedLogFolder() + "/old-" + std::to_string(i) + "-RC.txt");
      // Exactly the files with the lowest modification times are gone, so pruning goes by age and
      // not by listing order.
      EXPECT_EQ(kept, i >= c.deleted) << i;
    }
    // Archiving moves the report out of the current log folder.
    EXPECT_FALSE(fs::exists(LogReportPath()));
    int fresh = 0;
    for (const auto& f : files)
      if (std::regex_match(f, std::regex("abc-17-" + kStamp + "-RC\\.txt"))) ++fresh;
    EXPECT_EQ(fresh, 1);
  }
}

TEST_F(LogFilesTest, ArchivingNeverOverwritesAnExistingReport) {
  fs::create_directories(ArchivedLogFolder());
  fs::create_directories(CurrentLogFolder());
  WriteLockFile("abc", 17);
  // Take the names of this second and the next two, so that the new report's
  // name is taken whenever it is made.
  std::vector<std::string> taken;
  // Takes the names for this second and the next two, in local time, in the same layout as kStamp.
  // ArchiveLogs then finds its name taken if it runs within those three seconds.
  for (int i = 0; i < 3; ++i) {
    std::time_t t = std::time(nullptr) + i;
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[64];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H-%M-%S", &local);
    taken.push_back(std::string("abc-17-") + stamp + "-RC.txt");
    ASSERT_TRUE(WriteFile(ArchivedLogFolder() + "/" + taken.back(), "older report " + std::to_string(i)));
  }
  ASSERT_TRUE(WriteFile(LogReportPath(), "new report"));
  // The new name is taken, so the report gets "-RC-2" before ".txt" and none of the three older
  // files is replaced.
  ArchiveLogs();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ReadFile(ArchivedLogFolder() + "/" + taken[i]), "older report " + std::to_string(i));
  auto files = FilesIn(ArchivedLogFolder());
  ASSERT_EQ(files.size(), 4u);
  int found = 0;
  for (const auto& f : files)
    if (ReadFile(ArchivedLogFolder() + "/" + f) == "new report") {
      ++found;
      // Exactly one file holds the new report, and it carries the "-2" suffix.
      EXPECT_TRUE(std::regex_match(f, std::regex("abc-17-" + kStamp + "-RC-2\\.txt"))) << f;
    }
  EXPECT_EQ(found, 1);
}

TEST_F(LogFilesTest, CrashRecoveryReportsUploadsArchivesAndWritesANewLockFile) {
  fs::create_directories(LoggingFolder());
  ASSERT_TRUE(WriteFile(LockFilePath(), "abc\n17"));
  // Both sizes are well under the second-file limit, so the report is the older text followed by
  // the newer one.
  const std::string older(300, 'o'), newer(200, 'n');
  LeaveLogFiles({{"logfile00.log", older}, {"logfile01.log", newer}});

  ASSERT_TRUE(InitLogging(Info, true));
  // The report is uploaded in the background.
  ASSERT_TRUE(WaitForReportUploads(std::chrono::seconds(30)));
  // The reason line of an unclean run is fixed text; the page's reason is not used here.
  const std::string expected = older + newer + "\nbrindlemoor Client Version " + Version() +
                               "\nReason why the logfile was sent: The client didn't shut down correctly.";
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].tempFolder, "bugs");
  EXPECT_EQ(uploads_[0].destFolder, "bugs");
  EXPECT_TRUE(std::regex_match(uploads_[0].remoteName, std::regex("abc-17-" + kStamp + "-RC\\.txt")));
  EXPECT_EQ(uploads_[0].bytes, expected);

  auto archived = FilesIn(ArchivedLogFolder());
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(std::regex_match(archived[0], std::regex("abc-17-" + kStamp + "-RC\\.txt")));
  EXPECT_EQ(ReadFile(ArchivedLogFolder() + "/" + archived[0]), expected);
  // After reporting, a new lock file with the defaults marks this run as under way.
  EXPECT_EQ(ReadFile(LockFilePath()), "\n-1");
  // The old log files are cleared, so this run writes to logfile00.log again, as the next lines
  // check.
  EXPECT_FALSE(fs::exists(CurrentLogFolder() + "/logfile01.log"));

  // This run logs and ends cleanly: its report is archived, not uploaded.
  Log(Info, "a line of this run", FILLOG);
  EXPECT_NE(ReadFile(CurrentLogFolder() + "/logfile00.log").find("a line of this run"), std::string::npos);
  DeinitLogging();
  EXPECT_FALSE(fs::exists(LockFilePath()));
  // DeinitLogging turns logging off and removes the lock file, which marks the run as clean.
  EXPECT_FALSE(IsLoggingEnabled());
  archived = FilesIn(ArchivedLogFolder());
  ASSERT_EQ(archived.size(), 2u);
  bool finalReport = false;
  for (const auto& f : archived) {
    std::string bytes = ReadFile(ArchivedLogFolder() + "/" + f);
    if (bytes.find("DeinitLogging: Trying to create and archive the final logfile.") != std::string::npos) {
      finalReport = true;
      // The name comes from the lock file's defaults. The optional "-2" covers a final report made
      // in the same second as a report already in the archive.
      EXPECT_TRUE(std::regex_match(f, std::regex("no-session-id-no-user-id-" + kStamp + "-RC(-2)?\\.txt"))) << f;
      EXPECT_NE(bytes.find("a line of this run"), std::string::npos);
      EXPECT_EQ(bytes.find("Reason why"), std::string::npos);
    }
  }
  EXPECT_TRUE(finalReport);

  // After the clean stop the next start uploads nothing.
  uploads_.clear();
  // With no lock file left, the start finds a clean shutdown: nothing is uploaded and nothing is
  // archived.
  ASSERT_TRUE(InitLogging(Info, true));
  ASSERT_TRUE(WaitForReportUploads(std::chrono::seconds(30)));
  EXPECT_TRUE(uploads_.empty());
  EXPECT_EQ(FilesIn(ArchivedLogFolder()).size(), 2u);
  DeinitLogging();
}

TEST_F(LogFilesTest, WithoutUploadTheCrashReportIsStillArchived) {
  fs::create_directories(LoggingFolder());
  // This lock file gives both default name parts, so the archived report starts with
  // "no-session-id-no-user-id-".
  ASSERT_TRUE(WriteFile(LockFilePath(), "\n-1"));
  LeaveLogFiles({{"logfile00.log", "x"}});
  // With upload turned off, the crash report is archived but the uploader is never called.
  ASSERT_TRUE(InitLogging(Info, false));
  EXPECT_TRUE(uploads_.empty());
  auto archived = FilesIn(ArchivedLogFolder());
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].rfind("no-session-id-no-user-id-", 0), 0u);
}

TEST_F(LogFilesTest, AFailedCrashReportUploadIsLoggedAndTheReportStillArchived) {
  fs::create_directories(LoggingFolder());
  ASSERT_TRUE(WriteFile(LockFilePath(), "abc\n17"));
  LeaveLogFiles({{"logfile00.log", "x"}});
  // The server refuses every upload in this test.
  uploadResult_ = false;
  ASSERT_TRUE(InitLogging(Info, true));
  // The report is uploaded in the background.
  ASSERT_TRUE(WaitForReportUploads(std::chrono::seconds(30)));
  EXPECT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(FilesIn(ArchivedLogFolder()).size(), 1u);
  // The failure is written, with the report's name, into the new run's log file, and start-up goes
  // on.
  EXPECT_TRUE(std::regex_search(ReadFile(CurrentLogFolder() + "/logfile00.log"),
                                std::regex("Uploading the log report abc-17-" + kStamp + "-RC\\.txt failed\\.")));
}

TEST_F(LogFilesTest, TheVeryFirstRunWritesItsLockFileSoItsCrashIsReportedNextTime) {
  // No logging folder exists yet: this is the very first run.
  ASSERT_FALSE(fs::exists(LoggingFolder()));
  // Even with nothing to report, the start writes the default lock file.
  ASSERT_TRUE(InitLogging(Info, true));
  EXPECT_EQ(ReadFile(LockFilePath()), "\n-1");
  Log(Info, "first run", FILLOG);
  // The process dies here: no DeinitLogging. The next start reports it.
  ASSERT_TRUE(InitLogging(Info, true));
  // The report is uploaded in the background.
  ASSERT_TRUE(WaitForReportUploads(std::chrono::seconds(30)));
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_NE(uploads_[0].bytes.find("first run"), std::string::npos);
  EXPECT_TRUE(std::regex_match(uploads_[0].remoteName, std::regex("no-session-id-no-user-id-" + kStamp + "-RC\\.txt")));
}

TEST_F(LogFilesTest, FileSystemErrorsAreLoggedAndStartUpGoesOn) {
  fs::create_directories(LoggingFolder());
  ASSERT_TRUE(WriteFile(LockFilePath(), "abc\n17"));
  LeaveLogFiles({{"logfile00.log", "x"}});
  // A file where the archive folder belongs: it can be neither made nor used.
  ASSERT_TRUE(WriteFile(ArchivedLogFolder(), "in the way"));
  ASSERT_TRUE(InitLogging(Info, true));
  // The report is uploaded in the background.
  ASSERT_TRUE(WaitForReportUploads(std::chrono::seconds(30)));
  // The upload still happens even though archiving failed.
  EXPECT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(ReadFile(LockFilePath()), "\n-1");
  Log(Info, "still logging", FILLOG);
  const std::string log = ReadFile(CurrentLogFolder() + "/logfile00.log");
  EXPECT_NE(log.find("Creating the report archive failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Archiving the log report failed"), std::string::npos) << log;
  EXPECT_NE(log.find("still logging"), std::string::npos);
  DeinitLogging();
  // DeinitLogging leaves the file in the way untouched.
  EXPECT_EQ(ReadFile(ArchivedLogFolder()), "in the way");
  EXPECT_FALSE(fs::exists(LockFilePath()));
  EXPECT_TRUE(FilesIn(UnsentReportFolder()).empty());  // uploaded from there, then removed
}

TEST_F(LogFilesTest, LogLinesGoToTheFirstLogFileInTheLayoutOfTheSink) {
  // With Warning as the minimum, an Info record is dropped from the file.
  ASSERT_TRUE(InitLogging(Warning, true));
  Log(Info, "below the minimum", FILLOG);
  Log(Warning, "at the minimum", FILLOG);
  const std::string log = ReadFile(CurrentLogFolder() + "/logfile00.log");
  EXPECT_EQ(log.find("below the minimum"), std::string::npos);
  // A written line holds the date, the time with six fractional digits, the severity and the
  // thread in brackets, then the message and a newline. The ^ anchors it at the start of the file.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] \[Warning\] \[Thread: \d+\] at the minimum\n)")))
      << log;
  DeinitLogging();
}

}  // namespace
}  // namespace quvo::logging
