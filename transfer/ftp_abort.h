#pragma once
// A one-shot stop signal for a blocking FTP client: every wait of the client
// also watches this signal's descriptor, so raising it ends the wait at once.
//
// Threads: Raise() and raised() may be called from any thread; fd() is read by
// the job thread that waits.
#include <atomic>

namespace quvo::utilities {

class FtpAbort {
 public:
  FtpAbort();
  ~FtpAbort();
  FtpAbort(const FtpAbort&) = delete;
  FtpAbort& operator=(const FtpAbort&) = delete;

  void Raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Becomes readable once raised; -1 when no descriptor could be made (then
  // waits notice the signal only when they time out).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

}  // namespace quvo::utilities
