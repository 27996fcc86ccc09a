#include "transfer/upload_and_move_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/logging.h"
#include "kit/helpers.h"

namespace quvo::utilities {

namespace {

// remoteName with a suffix that no other upload uses: this process's id, a
// count of its uploads and a random part for other clients of the account.
std::string TemporaryNameFor(const std::string& remoteName) {
  static std::atomic<unsigned> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".part-%d-%u-%08x", static_cast<int>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned>(talk_base::CreateRandomId()));
  return remoteName + suffix;
}

}  // namespace

UploadAndMoveTransfer::UploadAndMoveTransfer(std::string tempFolder, std::string destFolder, std::string remoteName,
                                             std::string localPath, FtpUploadObserver* observer,
                                             const FtpAbort* abort)
    : FtpJobHandler(abort),
      tempFolder_(std::move(tempFolder)),
      destFolder_(std::move(destFolder)),
      localPath_(std::move(localPath)),
      remoteName_(std::move(remoteName)),
      temporaryName_(TemporaryNameFor(remoteName_)),
      observer_(observer) {
  source_ = ::open(localPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (source_ < 0) sourceError_ = errno;
}

UploadAndMoveTransfer::~UploadAndMoveTransfer() {
  if (source_ >= 0) ::close(source_);
}

void UploadAndMoveTransfer::ReportError() {
  if (observer_ && !stopped()) observer_->OnFtpFileUploadError(localPath_, kFtpUploadErrorMessage);
}

void UploadAndMoveTransfer::ReportNotStarted() { ReportError(); }

void UploadAndMoveTransfer::Run() {
  Upload();
  // The owner may keep the finished job a while; the file (perhaps removed
  // from its folder by now) is not held open that long.
  if (source_ >= 0) ::close(source_);
  source_ = -1;
}

void UploadAndMoveTransfer::Upload() {
  // The name must stay inside the two remote folders.
  if (!IsPlainFileName(remoteName_)) {
    std::fprintf(stderr, "ftp: refusing a remote name that is not a plain file name\n");
    ReportError();
    return;
  }
  // Nothing to send: the file was not there when the upload was asked for.
  if (source_ < 0) {
    std::fprintf(stderr, "ftp: %s: %s\n", localPath_.c_str(), std::strerror(sourceError_));
    ReportError();
    return;
  }
  std::unique_ptr<FtpClient> client = ConnectFtp(abort_);
  const std::string tempPath = tempFolder_ + "/" + temporaryName_;
  const std::string finalPath = destFolder_ + "/" + remoteName_;

  client->control()->restartOffset = 0;
  const bool stored = client->TransferFile(localPath_, tempPath, client->control(), kFtpStore, kFtpImage, source_);
  const bool moved = stored && client->Rename(tempPath, finalPath);
  // Each failed upload would leave a file of its own name in the temporary
  // folder. Deleted before the report, so that an owner who drops the job
  // in its report does not cut the delete short.
  if (!moved && (stored || client->storeAccepted())) DeleteTemporaryFile(*client, tempPath);
  if (!moved) {
    ReportError();
  } else if (observer_ && !stopped()) {
    observer_->OnFtpFileUploaded(localPath_, remoteName_);
  }
  client->Quit();
}

void UploadAndMoveTransfer::DeleteTemporaryFile(FtpClient& client, const std::string& path) {
  // Best effort: one command on the connection the upload used, within the
  // reply time-out. Without that connection (a reply that did not come, a
  // store past its deadline, a stop) nothing is sent.
  if (client.Delete(path)) return;
  std::string reply = client.LastReply();
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  quvo::logging::Log(quvo::logging::Warning,
                     "UploadAndMoveTransfer::Upload() - The temporary file \"" + path +
                         "\" could not be deleted from the FTP server: " + reply,
                     FILLOG);
}

}  // namespace quvo::utilities
