#pragma once
// The part every transfer job shares: the job runs once, as the first message
// of its own kit thread, and then ends that thread's loop.
//
// Threads: OnMessage and Run run on the job's thread; finished() may be read
// from any thread.
#include <atomic>
#include <memory>

#include "kit/message.h"
#include "transfer/ftp_client.h"

namespace quvo::utilities {

class FtpAbort;

// Jobs at work at once, at most: each holds a thread, a control connection
// and at times a data connection and a file.
inline constexpr int kMaxTransferJobsInFlight = 16;

class FtpJobHandler : public talk_base::MessageHandler {
 public:
  ~FtpJobHandler() override;
  void OnMessage(talk_base::Message* msg) override;
  virtual void Run() = 0;
  // Reports every file as failed without trying (the job's thread could not
  // be started). Caller's thread.
  virtual void ReportNotStarted() = 0;
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // Takes one of the kMaxTransferJobsInFlight places of the jobs at work;
  // false when all are taken. The place is given back when the job's work
  // is over (ReleasePlace; later calls do nothing). Any thread.
  bool TakePlace();
  void ReleasePlace();
  // A job that will never run: every file is reported failed on the
  // caller's thread, and the job counts as finished.
  void FinishWithoutRunning();

 protected:
  explicit FtpJobHandler(const FtpAbort* abort) : abort_(abort) {}
  // True once the owner stopped the job: nothing more is reported then.
  bool stopped() const;
  const FtpAbort* abort_;

 private:
  std::atomic<bool> finished_{false};
  std::atomic<bool> holdsPlace_{false};
};

// A new client connected and logged in with the current FTP settings. When
// the connection or the login fails the client is left without a
// connection (connected() false), having sent nothing after the refused
// login, so that every transfer of the job fails at once. Without a password
// in the settings nothing is sent to any server.
std::unique_ptr<FtpClient> ConnectFtp(const FtpAbort* abort = nullptr);

// A remote or local file name that names one file in one folder: not empty,
// not "." or "..", without "/", "\", CR, LF or NUL.
bool IsPlainFileName(const std::string& name);

}  // namespace quvo::utilities
