/*
 * Runs each FTP job on a thread of its own under a process-wide cap on jobs in flight, and builds
 * the client those jobs use. TakePlace reserves a slot in a shared counter, and ReleasePlace gives
 * it back at most once, whether the job ran or the handler is destroyed. ConnectFtp always returns
 * a client, connected and logged in only when every step worked.
 */
#include "transfer/ftp_job_handler.h"

#include <cstdio>

#include "kit/thread.h"
#include "transfer/ftp_abort.h"
#include "transfer/ftp_settings.h"

namespace quvo::utilities {

namespace {

std::atomic<int> g_jobsInFlight{0};

}  // namespace

FtpJobHandler::~FtpJobHandler() { ReleasePlace(); }

bool FtpJobHandler::TakePlace() {
  int inFlight = g_jobsInFlight.load();
  // On failure compare_exchange_weak reloads inFlight, so the cap is checked again against the
  // current count: with a cap of 4 and a count of 3, two racing threads cannot both pass.
  do {
    if (inFlight >= kMaxTransferJobsInFlight) return false;
  } while (!g_jobsInFlight.compare_exchange_weak(inFlight, inFlight + 1));
  holdsPlace_.store(true);
  return true;
}

void FtpJobHandler::ReleasePlace() {
  // The exchange makes a second call, such as the destructor's after OnMessage, decrement nothing.
  if (holdsPlace_.exchange(false)) g_jobsInFlight.fetch_sub(1);
}

void FtpJobHandler::FinishWithoutRunning() {
  ReportNotStarted();
  finished_.store(true, std::memory_order_release);
}

void FtpJobHandler::OnMessage(talk_base::Message* msg) {
  (void)msg;
  Run();
  ReleasePlace();
  finished_.store(true, std::memory_order_release);
  // One job per thread: its loop ends after this message.
  if (talk_base::Thread* current = talk_base::Thread::Current()) current->Quit();
}

bool FtpJobHandler::stopped() const { return abort_ && abort_->raised(); }

std::unique_ptr<FtpClient> ConnectFtp(const FtpAbort* abort) {
  const FtpSettings settings = LoadFtpSettings();
  auto client = std::make_unique<FtpClient>(settings.timeouts, abort);
  if (!settings.hasPassword) {
    std::fprintf(stderr, "ftp: no password in the settings (ftp.password); not connecting\n");
    // The returned client is unconnected, so its transfers fail rather than the caller getting
    // null.
    return client;
  }
  if (!client->Connect(settings.serverAddress)) {
    std::fprintf(stderr, "ftp: could not connect to the FTP server\n");
    return client;
  }
  if (!client->Login(settings.userName, settings.password)) {
    // Nothing more is said to a server that refused the login: the
    // connection ends here, and every transfer of the job fails at once.
    std::fprintf(stderr, "ftp: the FTP server refused the login\n");
    client->ResetHandle();
  }
  return client;
}

// Rejects names that could leave the folder or break a command line.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace quvo::utilities
