#pragma once
// What the tests of the transfer jobs share: the FTP account they use, an
// observer that records every report with the thread it came on, and the
// fixture (a home of the test's own, a local folder).
//
// Threads: the jobs' threads report into a Recorder; the test's thread
// reads it. One lock guards the reports.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kit/thread.h"
#include "tests/support/test_support.h"
#include "transfer/ftp_observers.h"

namespace quvo::utilities::test {

inline constexpr const char* kUser = "musician";
inline constexpr const char* kPassword = "s3cr3t!x";

struct Report {
  std::string kind;  // "uploaded", "upload-error", "downloaded", "download-error"
  std::string first, second;
  const talk_base::Thread* thread;
  std::string threadName;
};

// Records every report with the thread it came on.
class Recorder : public FtpUploadObserver, public FtpDownloadObserver {
 public:
  void OnFtpFileUploaded(std::string localPath, std::string remoteName) override {
    Add("uploaded", localPath, remoteName);
  }
  void OnFtpFileUploadError(std::string localPath, std::string message) override {
    Add("upload-error", localPath, message);
  }
  void OnFtpFileDownloaded(std::string remotePath, std::string localPath) override {
    Add("downloaded", remotePath, localPath);
  }
  void OnFtpFileDownloadError(std::string remotePath, std::string message) override {
    Add("download-error", remotePath, message);
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  bool WaitForReports(size_t n) {
    return bm::test::WaitFor([&] { return reports().size() >= n; }, std::chrono::seconds(30));
  }

 private:
  void Add(std::string kind, std::string a, std::string b) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({std::move(kind), std::move(a), std::move(b), talk_base::Thread::Current(), name});
  }
  std::mutex mutex_;
  std::vector<Report> reports_;
};

class TransferJobsTest : public ::testing::Test {
 protected:
  bm::test::ScopedXdgHome home_;
  bm::test::TempDir local_;
};

}  // namespace quvo::utilities::test
