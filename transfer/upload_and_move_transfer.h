#pragma once
// Upload job: stores one local file as tempFolder/remoteName on the FTP
// server, then renames it to destFolder/remoteName, and reports exactly one
// outcome (unless the owner stopped it first).
//
// Threads: constructed by the starter; Run and the observer calls happen on
// the job's thread.
#include <string>

#include "transfer/ftp_job_handler.h"
#include "transfer/ftp_observers.h"

namespace quvo::utilities {

class UploadAndMoveTransfer : public FtpJobHandler {
 public:
  UploadAndMoveTransfer(std::string tempFolder, std::string destFolder, std::string remoteName,
                        std::string localPath, FtpUploadObserver* observer, const FtpAbort* abort = nullptr);
  ~UploadAndMoveTransfer() override = default;
  void Run() override;
  void ReportNotStarted() override;

 private:
  void ReportError();

  std::string tempFolder_;
  std::string destFolder_;
  std::string localPath_;
  std::string remoteName_;
  FtpUploadObserver* observer_;  // may be null
};

}  // namespace quvo::utilities
