#pragma once
// FTP servers for tests, on loopback only:
//  - PyFtpServer: the real pyftpdlib server (Debian's python3-pyftpdlib) with
//    one account and its own root folder, started and stopped by pid;
//    optionally throttled (its data connections read uploads at a set rate);
//  - ScriptedFtpServer: a server thread that plays a script against one
//    control connection, for replies a real server would not give.
// Also WriteFtpSettings, which points the program's FTP settings at a server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace bm::test {

inline void WriteFtpSettings(const std::string& host, const std::string& user, const std::string& password,
                             int connectTimeoutMs = 2000, int replyTimeoutMs = 5000) {
  quvo::platform::Settings settings;
  settings.Set("ftp.host", host);
  if (!user.empty()) settings.Set("ftp.user", user);
  if (!password.empty()) settings.Set("ftp.password", password);
  settings.Set("ftp.connect_timeout_ms", std::to_string(connectTimeoutMs));
  settings.Set("ftp.reply_timeout_ms", std::to_string(replyTimeoutMs));
  settings.SaveTo(quvo::platform::Settings::DefaultPath());
}

// pyftpdlib's own server as its command line starts it (-w -D), with data
// connections that read at most argv[6] bytes a second.
inline constexpr const char kThrottledPyFtpScript[] = R"(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.log import config_logging
from pyftpdlib.servers import FTPServer
host, port, root, user, password, rate = sys.argv[1:7]
config_logging(level=logging.DEBUG)
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
class Throttled(ThrottledDTPHandler):
    read_limit = int(rate)
class Handler(FTPHandler):
    authorizer = authorizer
    dtp_handler = Throttled
FTPServer((host, int(port)), Handler).serve_forever()
)";

class PyFtpServer {
 public:
  // uploadBytesPerSecond > 0: every upload is received at most that fast, so
  // that uploads of a few kilobytes take seconds.
  PyFtpServer(std::string user, std::string password, int uploadBytesPerSecond = 0)
      : user_(std::move(user)), password_(std::move(password)) {
    std::filesystem::create_directories(root());
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      port_ = FreeTcpPort();
      process_ = std::make_unique<ChildProcess>();
      const std::vector<std::string> argv =
          uploadBytesPerSecond > 0
              ? std::vector<std::string>{"/usr/bin/python3", "-c", kThrottledPyFtpScript, "127.0.0.1",
                                         std::to_string(port_), root(), user_, password_,
                                         std::to_string(uploadBytesPerSecond)}
              : std::vector<std::string>{"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                                         std::to_string(port_), "-w", "-D", "-d", root(), "-u", user_, "-P",
                                         password_};
      if (!process_->Start(argv, {}, LogPath())) continue;
      started_ = WaitForTcpPort(port_, std::chrono::seconds(15)) && process_->Running();
      if (!started_) process_->Stop();
    }
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string root() const { return dir_.path() + "/root"; }
  std::string LogPath() const { return dir_.path() + "/server.log"; }
  std::string Log() const { return ReadFile(LogPath()); }
  // Number of log lines holding text (pyftpdlib logs each command with -D).
  int CountInLog(const std::string& text) const {
    std::string log = Log();
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }

 private:
  TempDir dir_;
  std::string user_, password_;
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<ChildProcess> process_;
};

// One control connection of the scripted server, used by the script on the
// server's thread. Every socket wait is bounded so that a wrong client fails
// the test instead of hanging it.
class ScriptedFtpSession {
 public:
  ScriptedFtpSession(int control, std::vector<std::string>* commands, std::mutex* mutex)
      : control_(control), commands_(commands), mutex_(mutex) {
    SetTimeout(control_);
  }
  ~ScriptedFtpSession() {
    CloseData();
    if (passive_ >= 0) ::close(passive_);
  }

  void Send(const std::string& text) { SendAll(control_, text); }

  // The next command line without its CR LF; "" when the client closed.
  std::string Read() {
    std::string line;
    char c;
    while (::recv(control_, &c, 1, 0) == 1) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard<std::mutex> lock(*mutex_);
        commands_->push_back(line);
        return line;
      }
      line.push_back(c);
    }
    return "";
  }

  // Reads the next command; true when it begins with verb.
  bool Expect(const std::string& verb) { return Read().rfind(verb, 0) == 0; }

  void Login() {
    Send("220 scripted server ready\r\n");
    if (Expect("USER")) Send("331 password please\r\n");
    if (Expect("PASS")) Send("230 logged in\r\n");
  }

  // Listens for one data connection on loopback; returns the port. A small
  // receive buffer keeps a store from fitting into the socket buffers.
  int OpenPassive() {
    if (passive_ >= 0) ::close(passive_);
    passive_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(passive_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(passive_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(passive_, 1);
    socklen_t len = sizeof(addr);
    ::getsockname(passive_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  static std::string PasvReply(int port, const std::string& host = "127,0,0,1") {
    return "227 Entering Passive Mode (" + host + "," + std::to_string(port / 256) + "," +
           std::to_string(port % 256) + ")\r\n";
  }
  // "TYPE I" -> 200, "SIZE" (a retrieve asks) -> sizeReply, "PASV" -> 227
  // with a fresh listener, then the transfer command; true when it begins
  // with verb.
  bool ExpectTransfer(const std::string& verb, const std::string& pasvHost = "127,0,0,1",
                      const std::string& sizeReply = "550 No size given here.") {
    if (!Expect("TYPE")) return false;
    Send("200 binary\r\n");
    std::string line = Read();
    if (line.rfind("SIZE", 0) == 0) {
      Send(sizeReply + "\r\n");
      line = Read();
    }
    if (line.rfind("PASV", 0) != 0) return false;
    Send(PasvReply(OpenPassive(), pasvHost));
    return Expect(verb);
  }

  bool AcceptData() {
    pollfd p{passive_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    data_ = ::accept4(passive_, nullptr, nullptr, SOCK_CLOEXEC);
    if (data_ < 0) return false;
    SetTimeout(data_);
    // A small send buffer: a large SendData returns only after the client
    // has read most of it.
    int small = 4096;
    ::setsockopt(data_, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    return data_ >= 0;
  }
  void SendData(const std::string& bytes) { SendAll(data_, bytes); }
  // Reads up to max bytes (all until the client closes when max is 0).
  std::string ReadData(size_t max = 0) {
    std::string out;
    char buf[4096];
    for (;;) {
      size_t want = max ? std::min(sizeof(buf), max - out.size()) : sizeof(buf);
      if (want == 0) break;
      ssize_t n = ::recv(data_, buf, want, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // reset: end the connection with a TCP reset instead of an orderly close.
  void CloseData(bool reset = false) {
    if (data_ < 0) return;
    if (reset) {
      linger l{1, 0};
      ::setsockopt(data_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(data_);
    data_ = -1;
  }
  // True once the client has closed the control connection and sent
  // nothing more.
  bool ClientGone() {
    pollfd p{control_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    return ::recv(control_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Talks without end: sends text over and over, piece bytes at a time
  // with interval between pieces, until the client goes away or bound has
  // passed. True when the client went away first.
  bool Stream(const std::string& text, size_t piece, std::chrono::milliseconds interval,
              std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    size_t at = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (ClientGone()) return true;
      std::string chunk;
      while (chunk.size() < piece) {
        const size_t n = std::min(piece - chunk.size(), text.size() - at);
        chunk.append(text, at, n);
        at = (at + n) % text.size();
      }
      if (::send(control_, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return true;
      if (interval.count() > 0) std::this_thread::sleep_for(interval);
    }
    return false;
  }

  // Reads and records commands until the client closes the connection.
  void Drain() {
    while (!Read().empty()) {
    }
  }

  // After the login: one upload as the client makes it (a store under its
  // temporary name, then the rename), and the end. onStored gets the bytes
  // before the store is confirmed, so they are there once the client has
  // heard of its upload.
  void ServeUploadAndMove(const std::function<void(std::string)>& onStored) {
    if (ExpectTransfer("STOR") && AcceptData()) {
      Send("150 send it\r\n");
      onStored(ReadData());
      CloseData();
      Send("226 stored\r\n");
    }
    if (Expect("RNFR")) Send("350 ready for destination\r\n");
    if (Expect("RNTO")) Send("250 renamed\r\n");
    if (Expect("QUIT")) Send("221 bye\r\n");
    Drain();
  }

 private:
  static void SetTimeout(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  static void SendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  int control_;
  int passive_ = -1;
  int data_ = -1;
  std::vector<std::string>* commands_;
  std::mutex* mutex_;
};

class ScriptedFtpServer {
 public:
  using Script = std::function<void(ScriptedFtpSession&)>;

  // Serves control connections one after another, each with the script.
  explicit ScriptedFtpServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 4);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedFtpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  bool Received(const std::string& verb) {
    for (const auto& c : commands())
      if (c.rfind(verb, 0) == 0) return true;
    return false;
  }
  // True once the script of every accepted connection has ended.
  bool Idle() const { return active_.load() == 0; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++active_;
      ++connections_;
      {
        ScriptedFtpSession session(fd, &commands_, &mutex_);
        script_(session);
      }
      ::close(fd);
      --active_;
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> active_{0};
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace bm::test
