#pragma once
// Download job: fetches a list of remote files, in list order and over one
// control connection, into localFolder under each path's last name, and
// reports every file exactly once (unless the owner stopped it first). A
// failed file does not stop the list, and never replaces a local file.
//
// Threads: constructed by the starter; Run and the observer calls happen on
// the job's thread ("FtpDownloadThread").
#include <list>
#include <string>

#include "transfer/ftp_job_handler.h"
#include "transfer/ftp_observers.h"

namespace quvo::utilities {

class Downloader : public FtpJobHandler {
 public:
  Downloader(std::list<std::string> remotePaths, std::string localFolder, FtpDownloadObserver* observer,
             const FtpAbort* abort = nullptr);
  ~Downloader() override = default;
  void Run() override;
  void ReportNotStarted() override;

  // The text after the path's last "/" or "\" (the whole path without one).
  static std::string LocalName(const std::string& remotePath);

 private:
  void ReportError(const std::string& remotePath);

  std::list<std::string> remotePaths_;
  std::string localFolder_;
  FtpDownloadObserver* observer_;  // may be null
};

}  // namespace quvo::utilities
