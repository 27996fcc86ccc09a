/*
 * Implements a blocking FTP client on non-blocking sockets. Every wait goes through WaitForSocket,
 * which polls the socket together with the abort descriptor and enforces the reply and transfer
 * deadlines. SendCommand writes one command line, and ReadResponse collects a reply of one or more
 * lines and compares the first digit of its code with the expected one. Connect reads the server's
 * greeting and Login sends USER and then PASS. A transfer goes through OpenDataConnection (binary
 * type, a SIZE query for retrieves), then OpenPassiveData (PASV, a connection to the control peer,
 * a 1xx reply), then ReadData or WriteData, and ends with CloseData, which reads the final 2xx.
 * When a failure leaves the dialogue out of step, the control socket is closed, and later commands
 * then fail with "Not connected".
 */
#include "transfer/ftp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "transfer/ftp_abort.h"
#include "transfer/ftp_client_internal.h"
#include "transfer/ftp_reply.h"

namespace quvo::utilities {
namespace {

using ftp_internal::CloseFd;
using ftp_internal::ErrnoText;
using ftp_internal::PrintableReply;

// The explicit length 3 keeps the NUL inside the view; without it, the view would end at the NUL
// and hold only CR and LF.
constexpr std::string_view kForbiddenInCommand("\r\n\0", 3);
constexpr int kFtpPort = 21;

bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(kForbiddenInCommand) != std::string::npos;
}

}  // namespace

FtpClient::FtpClient(FtpTimeouts timeouts, const FtpAbort* abort)
    : timeouts_(timeouts), abort_(abort), control_(std::make_unique<FtpHandle>()) {
  // ReadLine reads into this buffer from its start and scans it between getPos and putPos.
  control_->buffer.resize(kControlBufferSize);
  ResetHandle();
}

FtpClient::~FtpClient() { CloseControl(); }

// Puts the handle back to a closed, passive control connection with no transfer counters, so
// nothing is left over from an earlier session.
void FtpClient::ResetHandle() {
  CloseControl();
  control_->direction = kFtpControl;
  control_->controlLink = nullptr;
  control_->mode = kFtpPassive;
  control_->bytesTransferred = 0;
  control_->restartOffset = 0;
  control_->correctPasv = false;
  control_->getPos = control_->putPos = 0;
}

void FtpClient::CloseControl() {
  if (!control_) return;
  CloseFd(control_->socket);
  // Clearing the positions discards unread reply bytes, so a later connection does not see them.
  control_->getPos = control_->putPos = 0;
}

// With no abort object the client is never aborted; it then stops waiting only when a deadline
// passes.
bool FtpClient::aborted() const { return abort_ && abort_->raised(); }

int FtpClient::WaitForSocket(FtpHandle* handle, short events, Clock::time_point deadline) {
  // Example: with a reply deadline 20 s away and the transfer deadline 5 s away, the wait lasts at
  // most 5 s and reports that the transfer took too long.
  const bool transferEnds = transferDeadline_ < deadline;
  if (transferEnds) deadline = transferDeadline_;
  for (;;) {
    if (aborted()) {
      control_->lastReply = "Transfer stopped\n";
      return -1;
    }
    // Past the deadline nothing more is waited for, even when the socket is
    // ready: a server that always has a little more to say ends here.
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      std::fprintf(stderr, "ftp: %s\n", transferEnds ? "the transfer took too long" : "timed out");
      control_->lastReply = transferEnds ? "The transfer took too long\n" : "Timed out waiting for the server\n";
      return 0;
    }
    // When there is no abort object, the second entry has fd -1, which poll ignores, so only the
    // socket is watched.
    pollfd fds[2] = {{handle->socket, events, 0}, {abort_ ? abort_->fd() : -1, POLLIN, 0}};
    // Rounding up keeps a wait of 0.3 ms at 1 ms instead of 0, which would make poll return at
    // once and spin until the deadline. The clamp keeps a very distant deadline within poll's int
    // argument.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      control_->lastReply = ErrnoText(errno);
      return -1;
    }
    // The abort is checked again after poll because the eventfd may be what woke it. A stop then
    // wins even when the socket is ready at the same moment.
    if (aborted() || (fds[1].revents & POLLIN)) {
      control_->lastReply = "Transfer stopped\n";
      return -1;
    }
    // A poll that timed out comes back to the deadline check, which returns 0.
    if (n == 0) continue;  // the deadline is checked above
    // Errors and hang-ups show in the recv, send or connect that follows.
    return 1;
  }
}

bool FtpClient::ConnectSocket(int fd, const void* addr, unsigned addrLen, FtpHandle* handle) {
  // A non-blocking connect can finish at once, for example on loopback; usually it returns
  // EINPROGRESS and completes in the wait below.
  if (::connect(fd, static_cast<const sockaddr*>(addr), addrLen) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) {
    std::perror("connect");
    return false;
  }
  // WaitForSocket takes a handle, so a temporary one carries the descriptor being connected.
  FtpHandle probe;
  probe.socket = fd;
  if (WaitForSocket(&probe, POLLOUT, After(timeouts_.connectMs)) <= 0) {
    std::fprintf(stderr, "connect: %s\n", PrintableReply(control_->lastReply).c_str());
    return false;
  }
  int error = 0;
  socklen_t len = sizeof(error);
  // SO_ERROR gives the outcome of the non-blocking connect; writable alone does not mean it
  // succeeded.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) {
    errno = error;
    std::perror("connect");
    control_->lastReply = ErrnoText(error);
    return false;
  }
  (void)handle;
  return true;
}

int FtpClient::ReadLine(std::string& out, size_t limit, FtpHandle* handle, Clock::time_point deadline) {
  out.clear();
  FtpLineScanner scanner(limit);
  for (;;) {
    // The scanner keeps a partial line across refills of the buffer. It returns true once a line
    // has ended, or once it has given up on a line that went past the limit.
    if (scanner.Scan(handle->buffer.data(), &handle->getPos, handle->putPos)) {
      if (scanner.abandoned()) {
        std::fprintf(stderr, "ftp: a reply line without end\n");
        control_->lastReply = "Reply line too long\n";
        return -1;
      }
      out = scanner.line();  // empty when too long: judged as a failure
      return static_cast<int>(out.size());
    }
    // Everything buffered has been scanned, so the buffer is refilled from its start.
    handle->getPos = handle->putPos = 0;
    int ready = WaitForSocket(handle, POLLIN, deadline);
    if (ready <= 0) return -1;
    ssize_t n = ::recv(handle->socket, handle->buffer.data(), handle->buffer.size(), 0);
    // EAGAIN after a ready poll goes back to the wait, which still checks the deadline and the
    // abort.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      int error = errno;
      std::perror("read");
      control_->lastReply = ErrnoText(error);
      return -1;
    }
    if (n == 0) {
      // At end of stream, a last line without its line end is accepted if it holds text and was
      // not too long; otherwise the server's close is the failure.
      if (scanner.line().empty() || scanner.overlong()) {
        control_->lastReply = "Connection closed by the server\n";
        return -1;
      }
      out = scanner.line();
      return static_cast<int>(out.size());
    }
    // The bytes received now fill the buffer from position 0 up to putPos for the next scan.
    handle->putPos = static_cast<size_t>(n);
  }
}

bool FtpClient::ReadResponse(char expected, FtpHandle* handle) {
  // The whole reply, not each piece of it, must come in time.
  const Clock::time_point deadline = After(timeouts_.replyMs);
  // The assembler's Add returns true once the reply's last line has come, so a multi-line reply is
  // read to its end.
  FtpReplyAssembler reply;
  std::string line;
  do {
    if (ReadLine(line, kMaxReplyLength, handle, deadline) == -1) {
      std::fprintf(stderr, "Control socket read failed\n");
      // A reply that did not come leaves the dialogue out of step: nothing
      // more is sent on this connection.
      CloseFd(handle->socket);
      return false;
    }
    // After the loop, lastReply holds the final line of the reply, and its first digit decides the
    // result.
    handle->lastReply = line;
  } while (!reply.Add(line));
  if (reply.tooManyLines()) {
    std::fprintf(stderr, "ftp: a reply without end\n");
    handle->lastReply = "Reply has too many lines\n";
    CloseFd(handle->socket);
    return false;
  }
  // Example: "331 need password" with expected '3' succeeds. A "530" reply fails but leaves the
  // socket open, since the dialogue is still in step.
  return !handle->lastReply.empty() && handle->lastReply[0] == expected;
}

bool FtpClient::SendCommand(const std::string& command, char expected, FtpHandle* handle) {
  // Only an open control handle takes commands; a data handle or a closed socket fails here
  // without sending anything.
  if (!handle || handle->socket < 0 || handle->direction != kFtpControl) {
    if (handle) handle->lastReply = "Not connected\n";
    return false;
  }
  // A CR or LF inside a command would let text from outside add a second command to the line.
  if (HoldsLineBreakOrNul(command)) {
    handle->lastReply = "Refused a command holding CR, LF or NUL\n";
    return false;
  }
  const std::string line = command + "\r\n";
  // Sending and the reply have separate deadlines, because ReadResponse starts its own, so one
  // command can take up to twice replyMs.
  const Clock::time_point deadline = After(timeouts_.replyMs);
  size_t sent = 0;
  while (sent < line.size()) {
    if (WaitForSocket(handle, POLLOUT, deadline) <= 0) {
      CloseFd(handle->socket);
      return false;
    }
    ssize_t n = ::send(handle->socket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      int error = errno;
      std::perror("write");
      handle->lastReply = ErrnoText(error);
      CloseFd(handle->socket);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  // After a failed send the socket is already closed, so the reply is read only after the whole
  // line has gone out.
  return ReadResponse(expected, handle);
}

bool FtpClient::Connect(const std::string& host) {
  // Connect can be called again on the same client: any earlier control socket is closed and the
  // counters are cleared.
  CloseControl();
  control_->direction = kFtpControl;
  control_->controlLink = nullptr;
  control_->bytesTransferred = 0;
  control_->restartOffset = 0;

  std::string name = host;
  int port = kFtpPort;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    name = host.substr(0, colon);
    std::string service = host.substr(colon + 1);
    if (!service.empty() && service[0] >= '0' && service[0] <= '9') {
      long value = 0;
      for (char c : service) {
        // The check stops the loop before the value can grow large: "700000" stops at 70000 and
        // then fails the range test below, while "2121" gives 2121.
        if (c < '0' || c > '9' || value > 65535) break;
        value = value * 10 + (c - '0');
      }
      if (value <= 0 || value > 65535) {
        std::fprintf(stderr, "ftp: bad port in \"%s\"\n", host.c_str());
        control_->lastReply = "Bad port\n";
        return false;
      }
      port = static_cast<int>(value);
    } else {
      servent entry{};
      servent* found = nullptr;
      char scratch[1024];
      // A service that does not start with a digit is looked up by name, and the port from the
      // lookup is in network byte order.
      if (::getservbyname_r(service.c_str(), "tcp", &entry, scratch, sizeof(scratch), &found) != 0 || !found) {
        std::fprintf(stderr, "getservbyname\n");
        control_->lastReply = "Unknown service\n";
        return false;
      }
      port = ntohs(static_cast<uint16_t>(found->s_port));
    }
  }
  // Input such as ":21" leaves no host name.
  if (name.empty()) {
    std::fprintf(stderr, "gethostbyname: no host\n");
    control_->lastReply = "No host\n";
    return false;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already numeric, so getaddrinfo does not look up a service.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &result);
  if (rc != 0 || !result) {
    std::fprintf(stderr, "gethostbyname: %s\n", ::gai_strerror(rc));
    control_->lastReply = "Host not found\n";
    return false;
  }
  int fd = -1;
  // Each address is tried in turn until one connects; the loop continues while fd is negative and
  // stops early on abort.
  for (addrinfo* ai = result; ai && fd < 0 && !aborted(); ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      std::perror("socket");
      continue;
    }
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      std::perror("setsockopt");
      CloseFd(fd);
      continue;
    }
    if (!ConnectSocket(fd, ai->ai_addr, ai->ai_addrlen, control_.get())) CloseFd(fd);
  }
  ::freeaddrinfo(result);
  if (fd < 0) return false;

  control_->socket = fd;
  control_->getPos = control_->putPos = 0;
  // The greeting must be a 2xx reply; otherwise the connection is closed and Connect fails.
  if (!ReadResponse('2', control_.get())) {
    CloseControl();
    return false;
  }
  return true;
}

bool FtpClient::Login(const std::string& user, const std::string& password) {
  // Checked before anything is sent, so an overlong value never reaches the server.
  if (user.size() > kMaxLoginLength || password.size() > kMaxLoginLength) {
    control_->lastReply = "User name or password too long\n";
    return false;
  }
  if (!SendCommand("USER " + user, '3', control_.get())) {
    // A server that needs no password accepts the user name alone.
    return control_->socket >= 0 && !control_->lastReply.empty() && control_->lastReply[0] == '2';
  }
  // The password goes out only after a 3xx reply to USER.
  return SendCommand("PASS " + password, '2', control_.get());
}

std::unique_ptr<FtpHandle> FtpClient::OpenDataConnection(const std::string& path, int accessType,
                                                         FtpHandle* control) {
  // A transfer with an empty path is refused before any command is sent.
  if (accessType >= kFtpRetrieve && accessType <= kFtpStoreAtOffset && path.empty()) {
    control->lastReply = "Missing path argument for file transfer\n";
    return nullptr;
  }
  // The binary type is set before the access type is checked, so even a refused type of access has
  // already sent TYPE.
  if (!SendCommand(std::string("TYPE ") + kFtpImage, '2', control)) return nullptr;
  // Listings, appending retrieves and restarted stores are never used here.
  if (accessType != kFtpRetrieve && accessType != kFtpStore) {
    char text[64];
    std::snprintf(text, sizeof(text), "Invalid open type %d\n", accessType);
    control->lastReply = text;
    return nullptr;
  }
  std::string command = accessType == kFtpRetrieve ? "RETR" : "STOR";
  command += " " + path;
  // The length limit and the CR, LF and NUL check keep the transfer command a single line of
  // bounded size.
  if (command.size() >= kMaxCommandLength || HoldsLineBreakOrNul(path)) {
    control->lastReply = "Invalid remote path\n";
    return nullptr;
  }
  // Reset for each transfer so that the size of an earlier file is never compared with this one.
  sizeReplySize_.reset();
  if (accessType == kFtpRetrieve) {
    // The size the file must have when it has come. A server without
    // "SIZE" (or without the file) says so, and the retrieve goes on.
    if (SendCommand("SIZE " + path, '2', control)) sizeReplySize_ = ParseSizeReply(control->lastReply);
    // A refused SIZE is not a failure, but a closed control socket is, because the dialogue can no
    // longer go on.
    if (control->socket < 0) return nullptr;
  }
  return OpenPassiveData(command, control, accessType == kFtpRetrieve ? kFtpRead : kFtpWrite);
}

std::unique_ptr<FtpHandle> FtpClient::OpenPassiveData(const std::string& command, FtpHandle* control,
                                                      int direction) {
  // Only a control handle can open a data connection.
  if (control->direction != kFtpControl) return nullptr;
  if (direction != kFtpRead && direction != kFtpWrite) {
    char text[64];
    std::snprintf(text, sizeof(text), "Invalid direction %d\n", direction);
    control->lastReply = text;
    return nullptr;
  }
  if (!SendCommand("PASV", '2', control)) return nullptr;

  // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)". The host numbers are
  // checked but not used: data goes to the control connection's peer, so a
  // server cannot point the client at a third host.
  const std::optional<uint16_t> port = ParsePassivePort(control->lastReply);
  if (!port) {
    std::fprintf(stderr, "ftp: bad passive reply\n");
    return nullptr;
  }

  sockaddr_storage peer{};
  socklen_t peerLen = sizeof(peer);
  if (::getpeername(control->socket, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    std::perror("getpeername");
    return nullptr;
  }
  // The port from the PASV reply replaces the peer's port, so the address keeps the control
  // connection's host and family.
  if (peer.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(*port);
  } else if (peer.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(*port);
  } else {
    return nullptr;
  }

  int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return nullptr;
  }
  int on = 1;
  // A zeroed linger turns lingering off, so closing the data socket follows the normal close.
  linger noLinger{};
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger)) != 0) {
    std::perror("setsockopt");
    CloseFd(fd);
    return nullptr;
  }

  // The transfer command goes first; the data connection follows.
  const std::string line = command + "\r\n";
  // The command line is sent by hand instead of through SendCommand, because its 1xx reply is read
  // only after the data connection is made.
  const Clock::time_point deadline = After(timeouts_.replyMs);
  size_t sent = 0;
  while (sent < line.size()) {
    if (WaitForSocket(control, POLLOUT, deadline) <= 0) {
      CloseFd(fd);
      CloseFd(control->socket);
      return nullptr;
    }
    ssize_t n = ::send(control->socket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      std::perror("write");
      CloseFd(fd);
      CloseFd(control->socket);
      return nullptr;
    }
    sent += static_cast<size_t>(n);
  }

  // If the data connection fails after the command went out, the server still replies to that
  // command.
  if (!ConnectSocket(fd, &peer, peerLen, control)) {
    CloseFd(fd);
    // The server answers the command anyway; read that answer (and the final
    // one after a preliminary reply) so that the next command stays in step.
    if (control->socket >= 0 && ReadResponse('1', control)) {
      // A 1xx reply to a store means the server has taken it, so storeAccepted_ records that a
      // remote file may exist even though the transfer failed.
      storeAccepted_ = direction == kFtpWrite;
      if (control->socket >= 0) ReadResponse('2', control);
    }
    control->lastReply = "Data connection failed\n";
    return nullptr;
  }
  // The preliminary reply (for example "150") must come once the data connection is up; any other
  // reply closes the data socket.
  if (!ReadResponse('1', control)) {
    CloseFd(fd);
    return nullptr;
  }
  storeAccepted_ = direction == kFtpWrite;

  auto data = std::make_unique<FtpHandle>();
  data->socket = fd;
  data->direction = direction;
  // CloseData reads the transfer's final reply through this link.
  data->controlLink = control;
  data->mode = kFtpPassive;
  return data;
}

long FtpClient::ReadData(char* buf, size_t size, FtpHandle* data) {
  for (;;) {
    // Each call sets a fresh deadline, so replyMs limits the silence between pieces of data. The
    // whole transfer is bounded only by transferDeadline_ in WaitForSocket.
    if (WaitForSocket(data, POLLIN, After(timeouts_.replyMs)) <= 0) return -1;
    ssize_t n = ::recv(data->socket, buf, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      int error = errno;
      std::perror("read");
      control_->lastReply = ErrnoText(error);
      return -1;
    }
    // A return of 0 is the server's end of data; the count is kept on the data handle.
    data->bytesTransferred += n;
    return static_cast<long>(n);
  }
}

bool FtpClient::WriteData(const char* buf, size_t size, FtpHandle* data) {
  size_t sent = 0;
  while (sent < size) {
    // A timeout or an abort leaves the loop with part of the buffer unsent.
    if (WaitForSocket(data, POLLOUT, After(timeouts_.replyMs)) <= 0) break;
    ssize_t n = ::send(data->socket, buf + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      control_->lastReply = ErrnoText(errno);
      break;
    }
    sent += static_cast<size_t>(n);
  }
  // Only the bytes that were actually sent are counted, even on failure.
  data->bytesTransferred += static_cast<int64_t>(sent);
  if (sent != size) {
    std::printf("short write: passed %d, wrote %d\n", static_cast<int>(size), static_cast<int>(sent));
    return false;
  }
  return true;
}

bool FtpClient::CloseData(std::unique_ptr<FtpHandle> data) {
  FtpHandle* control = data->controlLink;
  ::shutdown(data->socket, SHUT_RDWR);
  CloseFd(data->socket);
  data.reset();
  // Without an open control link the final reply cannot be read, so the transfer counts as failed.
  if (!control || control->socket < 0) return false;
  return ReadResponse('2', control);
}

bool FtpClient::Rename(const std::string& from, const std::string& to) {
  if (from.size() > kMaxRenameLength || to.size() > kMaxRenameLength) {
    control_->lastReply = "Name too long\n";
    return false;
  }
  // RNTO is sent only after RNFR got its 3xx reply; the && stops at the first refusal.
  return SendCommand("RNFR " + from, '3', control_.get()) && SendCommand("RNTO " + to, '2', control_.get());
}

bool FtpClient::Delete(const std::string& path) { return SendCommand("DELE " + path, '2', control_.get()); }

bool FtpClient::Quit() {
  if (control_->direction != kFtpControl) return false;
  if (control_->socket < 0) {
    control_->lastReply = "error: no anwser from server\n";
    return false;
  }
  bool ok = SendCommand("QUIT", '2', control_.get());
  // The control connection is closed whatever the reply to QUIT was.
  CloseControl();
  return ok;
}

}  // namespace quvo::utilities
