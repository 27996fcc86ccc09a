#pragma once
// A small blocking FTP client: one control connection, one passive-mode data
// connection per transfer, image type only. Replies are judged by their first
// digit. It never writes to the program's log: its diagnostics are short texts
// on standard output and standard error, plus the last reply of each
// connection. The password is never printed.
//
// Threads: a client belongs to the one job thread that made it; it has no
// locks. Every wait is bounded by the time-outs and ends early when the
// FtpAbort given at construction is raised (from any thread).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quvo::utilities {

class FtpAbort;

// Access types of a data transfer. The jobs use retrieve and store only; the
// others are named so that their numbers stay reserved, and are refused.
enum FtpAccessType : int {
  kFtpNameList = 1,
  kFtpLongList = 2,
  kFtpRetrieve = 3,
  kFtpStore = 4,
  kFtpRetrieveAppend = 5,
  kFtpStoreAtOffset = 6,
};

enum FtpDirection : int { kFtpControl = 0, kFtpRead = 1, kFtpWrite = 2 };
enum FtpConnectionMode : int { kFtpPassive = 1, kFtpActive = 2 };
// Transfer-mode argument of TransferFile; the type sent is always image.
constexpr char kFtpImage = 'I';

struct FtpTimeouts {
  int connectMs = 10000;     // TCP connect of the control and data connections
  int replyMs = 30000;       // a whole reply, all its lines; each wait for data to move
  int transferMs = 900000;   // one whole file transfer, its replies included
};

// One connection, control or data.
struct FtpHandle {
  int socket = -1;                 // -1 while there is none
  std::vector<char> buffer;        // control connection only (1024 bytes)
  size_t getPos = 0;               // next unread byte in buffer
  size_t putPos = 0;               // end of the bytes read into buffer
  int direction = kFtpControl;
  FtpHandle* controlLink = nullptr;  // data connection: the control connection
  int mode = kFtpPassive;
  int64_t bytesTransferred = 0;
  std::string lastReply;           // server's last reply line or our error text
  int64_t restartOffset = 0;       // always 0: no "REST" is ever sent
  bool correctPasv = false;        // unused: data always goes to the control peer
};

class FtpClient {
 public:
  static constexpr size_t kControlBufferSize = 1024;
  static constexpr size_t kMaxReplyLength = 256;  // including the terminator
  static constexpr size_t kMaxCommandLength = 256;
  static constexpr size_t kMaxLoginLength = 57;
  static constexpr size_t kMaxRenameLength = 249;
  static constexpr size_t kBlockSize = 1024;
  // The most a retrieve may bring (a backing track): 256 MiB.
  static constexpr int64_t kMaxRetrieveBytes = int64_t{256} * 1024 * 1024;

  explicit FtpClient(FtpTimeouts timeouts = {}, const FtpAbort* abort = nullptr);
  ~FtpClient();  // closes the control socket when still open
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  void ResetHandle();

  // host, or host ":" port (decimal) or host ":" service name; without ":"
  // the port of the "ftp" service (21). The greeting must be 2xx.
  bool Connect(const std::string& host);
  bool Login(const std::string& user, const std::string& password);
  // Retrieve (kFtpRetrieve) or store (kFtpStore) one file. A retrieve writes
  // into a temporary file beside localPath that replaces localPath only when
  // the whole transfer succeeded; a failed retrieve leaves localPath as it was.
  // A store with a sourceFd sends that open file from its start (the caller
  // opened it earlier and keeps it; localPath then only names it) instead of
  // opening localPath now.
  // A retrieve asks for the file's size ("SIZE") first, and fails when it
  // does not end at the size that the server's preliminary reply announced
  // (or, without one there, that the reply to "SIZE" gave), or brings more
  // than the retrieve limit. The whole transfer must end within the transfer
  // time-out.
  bool TransferFile(const std::string& localPath, const std::string& remotePath, FtpHandle* control,
                    int accessType, char mode = kFtpImage, int sourceFd = -1);
  bool Rename(const std::string& from, const std::string& to);
  // "DELE": removes one file on the server; a command like any other, within
  // the reply time-out.
  bool Delete(const std::string& path);
  bool Quit();
  // The most a retrieve may bring (kMaxRetrieveBytes unless set).
  void SetMaxRetrieveBytes(int64_t bytes) { maxRetrieveBytes_ = bytes; }

  // The last TransferFile's store was taken by the server (its preliminary
  // reply came), so the server may hold a file under that name, whole or in
  // part, whatever the store's result.
  bool storeAccepted() const { return storeAccepted_; }

  FtpHandle* control() { return control_.get(); }
  const std::string& LastReply() const { return control_->lastReply; }
  bool connected() const { return control_->socket >= 0; }

  // Sends one command line and judges the reply by its first digit. Refused
  // without a socket, on a data connection, or when the text holds CR, LF or
  // NUL, so that no name can carry a command of its own.
  bool SendCommand(const std::string& command, char expected, FtpHandle* handle);

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point After(int ms) const { return Clock::now() + std::chrono::milliseconds(ms); }

  // The whole reply, however many lines, must come within the reply
  // time-out; a reply with too many or endless lines fails. A failed reply
  // ends the control connection.
  bool ReadResponse(char expected, FtpHandle* handle);
  // One line into out (ending in "\n" when complete). Returns its length, or
  // -1 on a socket error, at the deadline, for a line given up as endless, or
  // when nothing was read before the end.
  int ReadLine(std::string& out, size_t limit, FtpHandle* handle, Clock::time_point deadline);
  // 1 ready, 0 time-out, -1 error or aborted; sets the handle's last reply.
  // Waits at most until deadline, and never past the transfer's deadline.
  int WaitForSocket(FtpHandle* handle, short events, Clock::time_point deadline);
  std::unique_ptr<FtpHandle> OpenDataConnection(const std::string& path, int accessType, FtpHandle* control);
  std::unique_ptr<FtpHandle> OpenPassiveData(const std::string& command, FtpHandle* control, int direction);
  // Reads at most size bytes; 0 at the end of the data, -1 on error/time-out.
  long ReadData(char* buf, size_t size, FtpHandle* data);
  bool WriteData(const char* buf, size_t size, FtpHandle* data);
  bool CloseData(std::unique_ptr<FtpHandle> data);
  bool ConnectSocket(int fd, const void* addr, unsigned addrLen, FtpHandle* handle);
  void CloseControl();
  bool aborted() const;

  FtpTimeouts timeouts_;
  const FtpAbort* abort_;
  int64_t maxRetrieveBytes_ = kMaxRetrieveBytes;
  // The size the server gave for the file being retrieved ("SIZE").
  std::optional<int64_t> sizeReplySize_;
  bool storeAccepted_ = false;
  // While a file transfer runs: when it must have ended.
  Clock::time_point transferDeadline_ = Clock::time_point::max();
  std::unique_ptr<FtpHandle> control_;
};

}  // namespace quvo::utilities
