#include "transfer/upload_and_move_transfer.h"

#include <cstdio>

namespace quvo::utilities {

UploadAndMoveTransfer::UploadAndMoveTransfer(std::string tempFolder, std::string destFolder, std::string remoteName,
                                             std::string localPath, FtpUploadObserver* observer,
                                             const FtpAbort* abort)
    : FtpJobHandler(abort),
      tempFolder_(std::move(tempFolder)),
      destFolder_(std::move(destFolder)),
      localPath_(std::move(localPath)),
      remoteName_(std::move(remoteName)),
      observer_(observer) {}

void UploadAndMoveTransfer::ReportError() {
  if (observer_ && !stopped()) observer_->OnFtpFileUploadError(localPath_, kFtpUploadErrorMessage);
}

void UploadAndMoveTransfer::ReportNotStarted() { ReportError(); }

void UploadAndMoveTransfer::Run() {
  // The name must stay inside the two remote folders.
  if (!IsPlainFileName(remoteName_)) {
    std::fprintf(stderr, "ftp: refusing a remote name that is not a plain file name\n");
    ReportError();
    return;
  }
  std::unique_ptr<FtpClient> client = ConnectFtp(abort_);
  const std::string tempPath = tempFolder_ + "/" + remoteName_;
  const std::string finalPath = destFolder_ + "/" + remoteName_;

  client->control()->restartOffset = 0;
  if (!client->TransferFile(localPath_, tempPath, client->control(), kFtpStore, kFtpImage)) {
    ReportError();
  } else if (client->Rename(tempPath, finalPath)) {
    if (observer_ && !stopped()) observer_->OnFtpFileUploaded(localPath_, remoteName_);
  } else {
    ReportError();
  }
  client->Quit();
}

}  // namespace quvo::utilities
