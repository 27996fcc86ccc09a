#include "transfer/ftp_transfer.h"

#include <cstdio>

#include "transfer/downloader.h"
#include "transfer/upload_and_move_transfer.h"

namespace quvo::utilities {

FtpTransferJob::~FtpTransferJob() { Stop(); }

void FtpTransferJob::Stop() {
  abort_.Raise();
  if (thread_) thread_->Stop();
}

bool FtpTransferJob::finished() const { return job_ && job_->finished(); }

void FtpTransferJob::Launch(bool synchronous) {
  if (!thread_->Start()) {
    std::fprintf(stderr, "ftp: could not start the transfer thread\n");
    job_->ReportNotStarted();
    return;
  }
  if (synchronous) {
    thread_->Send(job_.get(), 0);
    // The job has quit the loop; let the thread end before returning.
    thread_->Stop();
  } else {
    thread_->Post(job_.get(), 0);
  }
}

std::unique_ptr<FtpTransferJob> StartUpload(std::string tempFolder, std::string destFolder, std::string remoteName,
                                            std::string localPath, FtpUploadObserver* observer, bool synchronous) {
  std::unique_ptr<FtpTransferJob> job(new FtpTransferJob());
  job->job_ = std::make_unique<UploadAndMoveTransfer>(std::move(tempFolder), std::move(destFolder),
                                                      std::move(remoteName), std::move(localPath), observer,
                                                      &job->abort_);
  job->thread_ = std::make_unique<talk_base::Thread>();
  job->Launch(synchronous);
  return job;
}

std::unique_ptr<FtpTransferJob> StartDownload(std::list<std::string> remotePaths, std::string localFolder,
                                              FtpDownloadObserver* observer) {
  std::unique_ptr<FtpTransferJob> job(new FtpTransferJob());
  job->job_ =
      std::make_unique<Downloader>(std::move(remotePaths), std::move(localFolder), observer, &job->abort_);
  job->thread_ = std::make_unique<talk_base::Thread>();
  job->thread_->SetName(kFtpDownloadThreadName);
  job->Launch(false);
  return job;
}

namespace {

// Records the single outcome of one upload; written on the job's thread and
// read by the caller after the synchronous job has ended.
class UploadOutcome : public FtpUploadObserver {
 public:
  void OnFtpFileUploaded(std::string, std::string) override { succeeded = true; }
  void OnFtpFileUploadError(std::string, std::string) override { succeeded = false; }
  bool succeeded = false;
};

}  // namespace

bool UploadFileAndWait(const std::string& tempFolder, const std::string& destFolder, const std::string& remoteName,
                       const std::string& localPath) {
  UploadOutcome outcome;
  auto job = StartUpload(tempFolder, destFolder, remoteName, localPath, &outcome, true);
  job->Stop();
  return outcome.succeeded;
}

}  // namespace quvo::utilities
