#include "transfer/ftp_transfer.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "platform/descriptors.h"
#include "transfer/downloader.h"
#include "transfer/upload_and_move_transfer.h"

namespace quvo::utilities {

namespace {

// A job's thread, or null when too few descriptors are free for it and its
// connections: a kit thread's wake-up descriptor that cannot be had ends the
// process, and the page can start jobs one after another.
std::unique_ptr<talk_base::Thread> NewJobThread() {
  if (!platform::DescriptorsFree(platform::kHelperDescriptors)) return nullptr;
  return std::make_unique<talk_base::Thread>();
}

}  // namespace

// Destroyed at program end, which joins what is left.
struct FtpTransferJob::Dropped {
  std::mutex lock;
  std::vector<std::unique_ptr<Parts>> jobs;

  static Dropped& Instance() {
    static Dropped dropped;
    return dropped;
  }
};

FtpTransferJob::~FtpTransferJob() {
  if (!parts_->thread || !parts_->thread->IsCurrent()) {
    Stop();
    return;
  }
  // Dropped from inside one of its own reports: this thread is still running
  // the job. Cancel the rest; the thread is joined later, by another one.
  parts_->abort.Raise();
  auto& dropped = Dropped::Instance();
  std::lock_guard<std::mutex> lock(dropped.lock);
  dropped.jobs.push_back(std::move(parts_));
}

void FtpTransferJob::JoinDropped(bool all) {
  auto& dropped = Dropped::Instance();
  std::vector<std::unique_ptr<Parts>> joined;
  {
    std::lock_guard<std::mutex> lock(dropped.lock);
    for (auto it = dropped.jobs.begin(); it != dropped.jobs.end();) {
      Parts& parts = **it;
      if (!parts.thread->IsCurrent() && (all || parts.job->finished())) {
        joined.push_back(std::move(*it));
        it = dropped.jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock: a job still finishing may drop another.
  for (auto& parts : joined) {
    parts->thread->Stop();
    parts->job->ReleasePlace();
  }
}

void JoinDroppedTransferJobs() { FtpTransferJob::JoinDropped(true); }

void FtpTransferJob::Stop() {
  parts_->abort.Raise();
  // On the job's own thread there is nothing to wait for here: the job sees
  // the cancel as soon as its report returns.
  if (parts_->thread && !parts_->thread->IsCurrent()) {
    parts_->thread->Stop();
    // A job stopped before it began never gives its place back itself.
    if (parts_->job) parts_->job->ReleasePlace();
  }
}

bool FtpTransferJob::finished() const { return parts_->job && parts_->job->finished(); }

void FtpTransferJob::Launch(bool synchronous) {
  if (!parts_->thread) {
    std::fprintf(stderr, "ftp: too few file descriptors are free; a transfer is refused\n");
    parts_->job->FinishWithoutRunning();
    return;
  }
  talk_base::Thread& thread = *parts_->thread;
  // Past the limit a job fails at once (its owner hears of it as of any
  // failed job) rather than waiting: every job at work holds a thread and
  // connections, and a server that holds jobs must not exhaust them.
  if (!parts_->job->TakePlace()) {
    std::fprintf(stderr, "ftp: %d transfers are under way already; one more is refused\n",
                 kMaxTransferJobsInFlight);
    parts_->job->FinishWithoutRunning();
    return;
  }
  if (!thread.Start()) {
    std::fprintf(stderr, "ftp: could not start the transfer thread\n");
    parts_->job->ReleasePlace();
    parts_->job->FinishWithoutRunning();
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

std::unique_ptr<FtpTransferJob> FtpTransferJob::MakeUpload(std::string tempFolder, std::string destFolder,
                                                           std::string remoteName, std::string localPath,
                                                           FtpUploadObserver* observer) {
  FtpTransferJob::JoinDropped(false);
  std::unique_ptr<FtpTransferJob> job(new FtpTransferJob());
  job->parts_->job = std::make_unique<UploadAndMoveTransfer>(std::move(tempFolder), std::move(destFolder),
                                                             std::move(remoteName), std::move(localPath), observer,
                                                             &job->parts_->abort);
  job->parts_->thread = NewJobThread();
  return job;
}

std::unique_ptr<FtpTransferJob> StartUpload(std::string tempFolder, std::string destFolder, std::string remoteName,
                                            std::string localPath, FtpUploadObserver* observer, bool synchronous) {
  std::unique_ptr<FtpTransferJob> job = FtpTransferJob::MakeUpload(
      std::move(tempFolder), std::move(destFolder), std::move(remoteName), std::move(localPath), observer);
  job->Launch(synchronous);
  return job;
}

std::unique_ptr<FtpTransferJob> StartDownload(std::list<std::string> remotePaths, std::string localFolder,
                                              FtpDownloadObserver* observer) {
  FtpTransferJob::JoinDropped(false);
  std::unique_ptr<FtpTransferJob> job(new FtpTransferJob());
  job->isDownload_ = true;
  job->parts_->job =
      std::make_unique<Downloader>(std::move(remotePaths), std::move(localFolder), observer, &job->parts_->abort);
  job->parts_->thread = NewJobThread();
  if (job->parts_->thread) job->parts_->thread->SetName(kFtpDownloadThreadName);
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

// The stop signals of the UploadFileAndWait calls under way.
struct WaitingUploads {
  std::mutex lock;
  bool stopped = false;
  std::set<FtpAbort*> running;

  static WaitingUploads& Instance() {
    static WaitingUploads uploads;
    return uploads;
  }
};

}  // namespace

bool UploadFileAndWait(const std::string& tempFolder, const std::string& destFolder, const std::string& remoteName,
                       const std::string& localPath) {
  UploadOutcome outcome;
  auto job = FtpTransferJob::MakeUpload(tempFolder, destFolder, remoteName, localPath, &outcome);
  FtpAbort* abort = &job->parts_->abort;
  auto& waiting = WaitingUploads::Instance();
  {
    std::lock_guard<std::mutex> lock(waiting.lock);
    if (waiting.stopped) return false;
    waiting.running.insert(abort);
  }
  job->Launch(true);
  {
    std::lock_guard<std::mutex> lock(waiting.lock);
    waiting.running.erase(abort);
  }
  job->Stop();
  // A stopped job reports nothing: no success.
  return outcome.succeeded;
}

void SetWaitingUploadsStopped(bool stopped) {
  auto& waiting = WaitingUploads::Instance();
  std::lock_guard<std::mutex> lock(waiting.lock);
  waiting.stopped = stopped;
  if (stopped) {
    for (FtpAbort* abort : waiting.running) abort->Raise();
  }
}

}  // namespace quvo::utilities
