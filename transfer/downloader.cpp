/*
 * Runs one download job. Run connects and logs in once through ConnectFtp, then retrieves each
 * remote path in list order into localFolder_ under the text after that path's last separator, and
 * reports each file to the observer as downloaded or as an error. A name that is not a plain file
 * name is refused before any command goes to the server. Reports are held back once the job is
 * stopped. ReportNotStarted gives every path an error report.
 */
#include "transfer/downloader.h"

#include <cstdio>

namespace quvo::utilities {

Downloader::Downloader(std::list<std::string> remotePaths, std::string localFolder, FtpDownloadObserver* observer,
                       const FtpAbort* abort)
    : FtpJobHandler(abort),
      remotePaths_(std::move(remotePaths)),
      localFolder_(std::move(localFolder)),
      observer_(observer) {}

// The search takes "/" or "\", whichever comes last: "a/b\\c.opus" finds the "\" and yields
// "c.opus"; "dir/" yields "", which IsPlainFileName then refuses.
std::string Downloader::LocalName(const std::string& remotePath) {
  size_t last = remotePath.find_last_of("/\\");
  return last == std::string::npos ? remotePath : remotePath.substr(last + 1);
}

void Downloader::ReportError(const std::string& remotePath) {
  if (observer_ && !stopped()) observer_->OnFtpFileDownloadError(remotePath, kFtpDownloadErrorMessage);
}

void Downloader::ReportNotStarted() {
  for (const std::string& remotePath : remotePaths_) ReportError(remotePath);
}

void Downloader::Run() {
  std::unique_ptr<FtpClient> client = ConnectFtp(abort_);
  if (!client->connected()) {
    // No connection or no login: the job has failed, every file with it.
    for (const std::string& remotePath : remotePaths_) ReportError(remotePath);
    return;
  }
  for (const std::string& remotePath : remotePaths_) {
    // A stop ends the list at once. The remaining paths get no report, and the connection is still
    // closed with QUIT below.
    if (stopped()) break;
    const std::string name = LocalName(remotePath);
    // The local name comes from outside: it must name a file in localFolder.
    if (!IsPlainFileName(name)) {
      std::fprintf(stderr, "ftp: refusing a download whose name is not a plain file name\n");
      ReportError(remotePath);
      continue;
    }
    const std::string localPath = localFolder_ + "/" + name;
    // Cleared before each retrieve, so no offset carries over from one file to the next.
    client->control()->restartOffset = 0;
    if (client->TransferFile(localPath, remotePath, client->control(), kFtpRetrieve, kFtpImage)) {
      if (observer_ && !stopped()) observer_->OnFtpFileDownloaded(remotePath, localPath);
    } else {
      ReportError(remotePath);
    }
  }
  client->Quit();
}

}  // namespace quvo::utilities
