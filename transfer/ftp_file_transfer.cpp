// FtpClient::TransferFile: one whole file over a passive data connection,
// within the transfer's deadline; a retrieve checked against the size the
// server gave and the retrieve limit, and published only when complete.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "transfer/ftp_client.h"
#include "transfer/ftp_client_internal.h"
#include "transfer/ftp_reply.h"

namespace quvo::utilities {
namespace {

using ftp_internal::CloseFd;
using ftp_internal::ErrnoText;

// A fresh name beside the final file, in the same folder so that the rename
// that publishes a finished download stays on one file system.
int CreateTemporaryBeside(const std::string& finalPath, std::string& tempPath) {
  static std::atomic<unsigned> counter{0};
  size_t slash = finalPath.rfind('/');
  std::string folder = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath = folder + "." + base + ".part-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1));
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// A stream of its own on a file the caller keeps open, read from its start.
std::FILE* ReadFromStart(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  std::FILE* stream = ::lseek(copy, 0, SEEK_SET) == 0 ? ::fdopen(copy, "rb") : nullptr;
  if (!stream) {
    const int error = errno;
    ::close(copy);
    errno = error;
  }
  return stream;
}

bool WriteAllToFile(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool FtpClient::TransferFile(const std::string& localPath, const std::string& remotePath, FtpHandle* control,
                             int accessType, char mode, int sourceFd) {
  (void)mode;  // always image
  // A downloaded track's path holds a name the page gave.
  std::printf("localfile: -%s-\n", quvo::logging::OneLineRecordText(localPath).c_str());
  if (!control) control = control_.get();
  storeAccepted_ = false;

  if (accessType != kFtpRetrieve && accessType != kFtpStore) {
    OpenDataConnection(remotePath, accessType, control);  // sets the error text
    return false;
  }

  std::FILE* source = nullptr;
  int sink = -1;
  std::string tempPath;
  if (accessType == kFtpStore) {
    source = sourceFd >= 0 ? ReadFromStart(sourceFd) : std::fopen(localPath.c_str(), "rb");
    if (!source) {
      control->lastReply = ErrnoText(errno);
      return false;
    }
  } else {
    sink = CreateTemporaryBeside(localPath, tempPath);
    if (sink < 0) {
      control->lastReply = ErrnoText(errno);
      return false;
    }
  }
  auto discardTemp = [&] {
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
  };

  // The whole transfer, its replies included, has one deadline: a server
  // that keeps a trickle going holds the job no longer than that.
  struct TransferDeadline {
    Clock::time_point& deadline;
    ~TransferDeadline() { deadline = Clock::time_point::max(); }
  } transferDeadline{transferDeadline_};
  transferDeadline_ = After(timeouts_.transferMs);

  std::unique_ptr<FtpHandle> data = OpenDataConnection(remotePath, accessType, control);
  if (!data) {
    if (source) std::fclose(source);
    CloseFd(sink);
    discardTemp();
    return false;
  }

  // A copy cut short (socket error, time-out, short write, local read or
  // write error) fails the transfer whatever the server then replies.
  bool copied = true;
  char block[kBlockSize];
  if (accessType == kFtpStore) {
    for (;;) {
      size_t n = std::fread(block, 1, sizeof(block), source);
      if (n > 0 && !WriteData(block, n, data.get())) {
        copied = false;
        break;
      }
      if (n < sizeof(block)) {
        if (std::ferror(source)) {
          std::perror("localfile read");
          copied = false;
        }
        break;
      }
    }
    std::fclose(source);
  } else {
    // The size the preliminary reply announced, or else the reply to
    // "SIZE": the data must end exactly there. Without either, the retrieve
    // limit alone holds.
    std::optional<int64_t> announced = ParseAnnouncedSize(control->lastReply);
    if (!announced) announced = sizeReplySize_;
    const int64_t limit = announced ? std::min(*announced, maxRetrieveBytes_) : maxRetrieveBytes_;
    std::string sizeError;
    if (announced && *announced > maxRetrieveBytes_) sizeError = "The announced size is above the limit\n";
    int64_t received = 0;
    while (sizeError.empty()) {
      long n = ReadData(block, sizeof(block), data.get());
      if (n == 0) break;
      if (n < 0) {
        copied = false;
        break;
      }
      received += n;
      if (received > limit) {
        sizeError = announced ? "More data than the announced size\n" : "More data than a file may have\n";
        break;
      }
      if (!WriteAllToFile(sink, block, static_cast<size_t>(n))) {
        std::perror("localfile write");
        copied = false;
        break;
      }
    }
    if (sizeError.empty() && copied && announced && received != *announced)
      sizeError = "Less data than the announced size\n";
    if (!sizeError.empty()) {
      std::fprintf(stderr, "ftp: %s", sizeError.c_str());
      control->lastReply = sizeError;
      copied = false;
    }
    if (::fsync(sink) != 0 && errno != EINVAL) copied = false;
    if (::close(sink) != 0) copied = false;
    sink = -1;
  }

  std::string copyError = copied ? "" : control->lastReply;
  bool replied = CloseData(std::move(data));
  bool ok = copied && replied;
  if (!copied && replied) control->lastReply = copyError.empty() ? "Transfer cut short\n" : copyError;

  if (accessType == kFtpRetrieve) {
    if (ok && ::rename(tempPath.c_str(), localPath.c_str()) != 0) {
      control->lastReply = ErrnoText(errno);
      std::perror("localfile rename");
      ok = false;
    }
    if (!ok) discardTemp();
  }
  return ok;
}

}  // namespace quvo::utilities
