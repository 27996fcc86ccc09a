#pragma once
// Upload job: stores one local file in tempFolder on the FTP server under a
// temporary name of its own (remoteName and a suffix no other upload uses),
// then renames it to destFolder/remoteName, and reports exactly one outcome
// (unless the owner stopped it first). Two uploads of one name at once thus
// never write into the same remote file: each publishes a whole file. When
// the store (once the server took it) or the rename fails, the job deletes
// the temporary file before it reports, best effort; a delete that fails is
// logged.
//
// The local file is opened when the job is made, so the job sends the bytes
// the file held when the upload was asked for, even when the file is
// replaced or removed while the job waits for the server.
//
// Threads: constructed by the starter (the file is opened there); Run, the
// observer calls and the log record of a failed delete happen on the job's
// thread.
#include <string>

#include "transfer/ftp_job_handler.h"
#include "transfer/ftp_observers.h"

namespace quvo::utilities {

class UploadAndMoveTransfer : public FtpJobHandler {
 public:
  UploadAndMoveTransfer(std::string tempFolder, std::string destFolder, std::string remoteName,
                        std::string localPath, FtpUploadObserver* observer, const FtpAbort* abort = nullptr);
  ~UploadAndMoveTransfer() override;
  void Run() override;
  void ReportNotStarted() override;
  // The name the file is stored under in tempFolder before the rename.
  const std::string& temporaryName() const { return temporaryName_; }

 private:
  void Upload();
  void DeleteTemporaryFile(FtpClient& client, const std::string& path);
  void ReportError();

  std::string tempFolder_;
  std::string destFolder_;
  std::string localPath_;
  std::string remoteName_;
  std::string temporaryName_;
  FtpUploadObserver* observer_;  // may be null
  int source_ = -1;              // the local file, open from construction to the end of Run
  int sourceError_ = 0;          // errno of a failed open
};

}  // namespace quvo::utilities
