#pragma once
// Starting transfer jobs. Each job runs on a kit thread of its own and calls
// its observer there. At most kMaxTransferJobsInFlight jobs are at work at
// once: a job started past that, or while too few file descriptors are free
// for its thread and connections, fails at once, reporting every file failed
// on the starter's thread before its start function returns (finished() is
// then true). The returned FtpTransferJob owns that thread: keep it
// while the job may run; destroying it (or Stop) cancels what is still
// running, reports nothing more and joins the thread, so an observer may be
// destroyed safely after its jobs.
//
// Threads: the start functions are called by the owner; Stop and the
// destructor by any thread. Called from inside one of the job's own observer
// calls they cancel the rest of the job; a thread cannot wait for itself, so
// the destructor then hands the job's thread over to the dropped jobs, which
// the next start of a job joins once they have finished, and
// JoinDroppedTransferJobs joins at shutdown. finished() from any thread.
#include <list>
#include <memory>
#include <string>

#include "kit/thread.h"
#include "transfer/ftp_abort.h"
#include "transfer/ftp_job_handler.h"
#include "transfer/ftp_observers.h"

namespace quvo::utilities {

inline constexpr const char* kFtpDownloadThreadName = "FtpDownloadThread";

class FtpTransferJob {
 public:
  ~FtpTransferJob();
  FtpTransferJob(const FtpTransferJob&) = delete;
  FtpTransferJob& operator=(const FtpTransferJob&) = delete;

  // Cancels the transfer in progress and waits for the job's thread to end.
  void Stop();
  // The job's work is over: done, or cut short by Stop while it ran (not set
  // for a job stopped before it began).
  bool finished() const;
  // Not for a job refused for want of descriptors: it has no thread.
  const talk_base::Thread& thread() const { return *parts_->thread; }
  // Made by StartDownload (else by StartUpload).
  bool isDownload() const { return isDownload_; }

 private:
  friend std::unique_ptr<FtpTransferJob> StartUpload(std::string, std::string, std::string, std::string,
                                                     FtpUploadObserver*, bool);
  friend std::unique_ptr<FtpTransferJob> StartDownload(std::list<std::string>, std::string, FtpDownloadObserver*);
  friend bool UploadFileAndWait(const std::string&, const std::string&, const std::string&, const std::string&);
  FtpTransferJob() = default;
  // An upload job, not yet started.
  static std::unique_ptr<FtpTransferJob> MakeUpload(std::string tempFolder, std::string destFolder,
                                                    std::string remoteName, std::string localPath,
                                                    FtpUploadObserver* observer);
  // Starts the thread and hands the job over (waiting for it when synchronous).
  void Launch(bool synchronous);

  // On the heap, so that a job dropped from its own thread can be handed over
  // whole to the dropped jobs (see JoinDroppedTransferJobs).
  struct Parts {
    FtpAbort abort;
    std::unique_ptr<FtpJobHandler> job;
    std::unique_ptr<talk_base::Thread> thread;  // destroyed first: joined
  };
  // The jobs dropped from their own thread, until they are joined.
  struct Dropped;
  friend void JoinDroppedTransferJobs();
  // Joins the dropped jobs whose work is over (all of them when `all`),
  // except one running on the calling thread.
  static void JoinDropped(bool all);
  std::unique_ptr<Parts> parts_ = std::make_unique<Parts>();
  bool isDownload_ = false;
};

// Stores localPath as tempFolder/remoteName, then renames it to
// destFolder/remoteName. synchronous: returns when the job has finished.
[[nodiscard]] std::unique_ptr<FtpTransferJob> StartUpload(std::string tempFolder, std::string destFolder,
                                                          std::string remoteName, std::string localPath,
                                                          FtpUploadObserver* observer, bool synchronous);

// Fetches each remote path into localFolder (on the "FtpDownloadThread").
[[nodiscard]] std::unique_ptr<FtpTransferJob> StartDownload(std::list<std::string> remotePaths,
                                                            std::string localFolder, FtpDownloadObserver* observer);

// Joins the threads of the jobs that were dropped from inside one of their own
// reports, waiting for those still finishing (their transfer is cancelled).
// The owner of the jobs calls it at shutdown, after stopping its own; until
// then each later start of a job joins the dropped ones that have finished.
void JoinDroppedTransferJobs();

// A synchronous upload whose outcome is returned: true only when the file was
// stored and moved into destFolder. Any thread.
bool UploadFileAndWait(const std::string& tempFolder, const std::string& destFolder, const std::string& remoteName,
                       const std::string& localPath);
// true: every UploadFileAndWait under way is stopped (it returns false at
// once) and later ones fail without connecting; false: they may run again.
// For a program that ends and will not wait for an upload. Any thread.
void SetWaitingUploadsStopped(bool stopped);

}  // namespace quvo::utilities
