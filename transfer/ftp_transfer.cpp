#include "transfer/ftp_transfer.h"

#include <cstdio>
#include <thread>

#include "transfer/downloader.h"
#include "transfer/upload_and_move_transfer.h"

namespace quvo::utilities {

FtpTransferJob::~FtpTransferJob() {
  if (!parts_->thread || !parts_->thread->IsCurrent()) {
    Stop();
    return;
  }
  // Dropped from inside one of its own reports: this thread is still running
  // the job. Cancel the rest and let a helper join the thread and free it.
  parts_->abort.Raise();
  std::thread([parts = std::move(parts_)]() mutable {
    parts->thread->Stop();
    parts.reset();
  }).detach();
}

void FtpTransferJob::Stop() {
  parts_->abort.Raise();
  // On the job's own thread there is nothing to wait for here: the job sees
  // the cancel as soon as its report returns.
  if (parts_->thread && !parts_->thread->IsCurrent()) parts_->thread->Stop();
}

bool FtpTransferJob::finished() const { return parts_->job && parts_->job->finished(); }

void FtpTransferJob::Launch(bool synchronous) {
  talk_base::Thread& thread = *parts_->thread;
  if (!thread.Start()) {
    std::fprintf(stderr, "ftp: could not start the transfer thread\n");
    parts_->job->ReportNotStarted();
    return;
  }
  if (synchronous) {
    thread.Send(parts_->job.get(), 0);
    // The job has quit the loop; let the thread end before returning.
    thread.Stop();
  } else {
    thread.Post(parts_->job.get(), 0);
  }
}

std::unique_ptr<FtpTransferJob> StartUpload(std::string tempFolder, std::string destFolder, std::string remoteName,
                                            std::string localPath, FtpUploadObserver* observer, bool synchronous) {
  std::unique_ptr<FtpTransferJob> job(new FtpTransferJob());
  job->parts_->job = std::make_unique<UploadAndMoveTransfer>(std::move(tempFolder), std::move(destFolder),
                                                             std::move(remoteName), std::move(localPath), observer,
                                                             &job->parts_->abort);
  job->parts_->thread = std::make_unique<talk_base::Thread>();
  job->Launch(synchronous);
  return job;
}

std::unique_ptr<FtpTransferJob> StartDownload(std::list<std::string> remotePaths, std::string localFolder,
                                              FtpDownloadObserver* observer) {
  std::unique_ptr<FtpTransferJob> job(new FtpTransferJob());
  job->isDownload_ = true;
  job->parts_->job =
      std::make_unique<Downloader>(std::move(remotePaths), std::move(localFolder), observer, &job->parts_->abort);
  job->parts_->thread = std::make_unique<talk_base::Thread>();
  job->parts_->thread->SetName(kFtpDownloadThreadName);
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
