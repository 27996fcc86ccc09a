#include "transfer/ftp_abort.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quvo::utilities {

FtpAbort::FtpAbort() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FtpAbort::~FtpAbort() {
  if (fd_ >= 0) ::close(fd_);
}

void FtpAbort::Raise() {
  raised_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    uint64_t one = 1;
    // The counter only has to become non-zero; a full counter is readable too.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof(one));
  }
}

}  // namespace quvo::utilities
