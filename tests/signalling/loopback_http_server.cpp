/*
 * Implements the loopback HTTP server. One background thread polls a wake pipe, the listening
 * socket and each accepted connection. It buffers each connection's bytes until RequestComplete
 * finds a whole request, records it under mutex_, and hands it to the subclass's OnRequest, which
 * answers through Send now or later. Stop writes to the wake pipe, joins the thread, and only then
 * closes the connections, which the loop thread alone touches while it runs. ParseQuery and HttpOk
 * help subclasses read requests and build answers.
 */
#include "tests/signalling/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace bm::test {
namespace {

// A request is complete at the end of its headers, plus Content-Length bytes
// of body; the long poll's body has no length and ends with its "}".
bool RequestComplete(const std::string& data, size_t* length) {
  size_t headerEnd = data.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return false;
  size_t bodyStart = headerEnd + 4;
  // The search includes the leading "\r\n", so the header must begin a line; 18 is the length of
  // "\r\nContent-Length: ", so stoul reads the number after it. Example: headers ending at offset
  // 40 with Content-Length: 10 give bodyStart 44, and the request is complete at 54 bytes.
  size_t lengthAt = data.find("\r\nContent-Length: ");
  if (lengthAt != std::string::npos && lengthAt < headerEnd) {
    size_t body = std::stoul(data.substr(lengthAt + 18));
    if (data.size() < bodyStart + body) return false;
    *length = bodyStart + body;
    return true;
  }
  // Without a length, a long poll counts as complete at the first "}" after the headers; any other
  // request ends with its headers.
  if (data.compare(0, 10, "POST /get?") == 0) {
    size_t close = data.find('}', bodyStart);
    if (close == std::string::npos) return false;
    *length = close + 1;
    return true;
  }
  *length = bodyStart;
  return true;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" is decoded only when two hex digits follow it; otherwise it is copied as it is.
    // Example: "a%26b" becomes "a&b", while "50%" stays "50%".
    if (text[i] == '%' && i + 2 < text.size() && FromHex(text[i + 1]) >= 0 && FromHex(text[i + 2]) >= 0) {
      out += static_cast<char>(FromHex(text[i + 1]) * 16 + FromHex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> ParseQuery(const std::string& request) {
  std::map<std::string, std::string> query;
  size_t start = request.find('?');
  // end is the second space of the request line, after the request target; a "?" beyond it, for
  // example in a body, gives no query.
  size_t end = request.find(' ', request.find(' ') + 1);
  if (start == std::string::npos || end == std::string::npos || start > end) return query;
  std::string text = request.substr(start + 1, end - start - 1);
  size_t pos = 0;
  // The <= lets a trailing empty pair be read; pairs without "=" are skipped, and a repeated key
  // keeps its last value.
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    std::string pair = text.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string::npos) query[pair.substr(0, eq)] = PercentDecode(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return query;
}

std::string HttpOk(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body;
}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

bool LoopbackHttpServer::Start(int port, const std::string& address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // A non-numeric address fails before any socket is made.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return false;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a fixed port be bound again while earlier connections on it linger in
  // TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socklen_t length = sizeof(addr);
  // Reads back the port the kernel chose when port was 0.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  // The pipe's read end lets Stop wake the loop out of poll.
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread(&LoopbackHttpServer::Loop, this);
  return true;
}

void LoopbackHttpServer::Stop() {
  if (thread_.joinable()) {
    char byte = 'q';
    (void)!::write(wakePipe_[1], &byte, 1);
    thread_.join();
  }
  // Done only after the join, since connections_ otherwise belongs to the loop thread; a second
  // Stop finds nothing left to close.
  for (auto& [id, connection] : connections_) ::close(connection.fd);
  connections_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::vector<std::string> LoopbackHttpServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t LoopbackHttpServer::CountRequests(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  // Counts requests that start with prefix; an empty prefix counts them all.
  for (const auto& request : requests_) count += request.compare(0, prefix.size(), prefix) == 0;
  return count;
}

int LoopbackHttpServer::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

void LoopbackHttpServer::Loop() {
  while (true) {
    // The poll set is rebuilt each turn because connections come and go; ids[i] pairs with fds[i +
    // 2].
    std::vector<pollfd> fds;
    std::vector<int> ids;
    fds.push_back({wakePipe_[0], POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& [id, connection] : connections_) {
      fds.push_back({connection.fd, POLLIN, 0});
      ids.push_back(id);
    }
    // A failed poll, such as one cut short by a signal, is simply retried.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Checked first, so Stop wins over any pending reads.
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) Accept();
    for (size_t i = 0; i < ids.size(); ++i) {
      // ReadFrom looks the id up again, so a connection dropped earlier in this turn, for instance
      // by an answer sent from OnRequest, is skipped.
      if (fds[i + 2].revents) ReadFrom(ids[i]);
    }
  }
}

void LoopbackHttpServer::Accept() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  // Turning off Nagle's delay lets each reply chunk leave as soon as it is written.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Ids increase from 1 and are never reused.
  connections_[nextConnection_++] = Connection{fd, {}, false};
  std::lock_guard<std::mutex> lock(mutex_);
  ++accepted_;
}

void LoopbackHttpServer::ReadFrom(int id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  char buffer[65536];
  ssize_t got = ::recv(it->second.fd, buffer, sizeof(buffer), 0);
  // Zero or an error means the client closed or the connection failed; this is the only path that
  // calls OnConnectionGone.
  if (got <= 0) {
    Drop(id);
    OnConnectionGone(id);
    return;
  }
  // Reading those bytes anyway keeps poll from reporting the same data again.
  if (it->second.answered) return;  // more bytes after a full request: ignored
  it->second.received.append(buffer, static_cast<size_t>(got));
  size_t length = 0;
  if (!RequestComplete(it->second.received, &length)) return;
  it->second.answered = true;
  // Only the first length bytes form the request; anything after them in the same read is not
  // passed on.
  std::string request = it->second.received.substr(0, length);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before OnRequest, so Requests shows it even while a long poll is held unanswered.
    requests_.push_back(request);
  }
  OnRequest(id, request);
}

void LoopbackHttpServer::Send(int id, const Reply& reply) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  int fd = it->second.fd;
  bool first = true;
  for (const std::string& chunk : reply.chunks) {
    // The 2 ms pause comes only between chunks, never before the first.
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    first = false;
    size_t done = 0;
    while (done < chunk.size()) {
      ssize_t sent = ::send(fd, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
      // A failed send abandons only the rest of that chunk; later chunks are still tried.
      if (sent <= 0) break;
      done += static_cast<size_t>(sent);
    }
  }
  if (reply.reset) {
    // Lingering on with a zero timeout makes the close in Drop send a reset instead of an orderly
    // end.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  }
  // Dropping here does not call OnConnectionGone.
  if (reply.close || reply.reset) Drop(id);
}

void LoopbackHttpServer::Drop(int id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  ::close(it->second.fd);
  connections_.erase(it);
}

}  // namespace bm::test
