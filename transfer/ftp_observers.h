#pragma once
// What the transfer jobs report. Each operation is called on the job's own
// thread, so an observer guards whatever it shares with other threads.
#include <string>

namespace quvo::utilities {

inline constexpr const char* kFtpUploadErrorMessage = "Something did not work with the upload";
inline constexpr const char* kFtpDownloadErrorMessage = "File could not be downloaded";

class FtpUploadObserver {
 public:
  // The file is stored and moved into its final folder.
  virtual void OnFtpFileUploaded(std::string localPath, std::string remoteName) = 0;
  virtual void OnFtpFileUploadError(std::string localPath, std::string message) = 0;

 protected:
  ~FtpUploadObserver() = default;
};

class FtpDownloadObserver {
 public:
  // One file fetched and complete at localPath.
  virtual void OnFtpFileDownloaded(std::string remotePath, std::string localPath) = 0;
  virtual void OnFtpFileDownloadError(std::string remotePath, std::string message) = 0;

 protected:
  ~FtpDownloadObserver() = default;
};

}  // namespace quvo::utilities
