#pragma once
// A server that answers each request with bytes the test chose: a fake peer
// for the client's exact requests and for broken responses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/signalling/loopback_http_server.h"

namespace bm::test {

class ScriptedServer : public LoopbackHttpServer {
 public:
  // Called on the server thread; nullopt keeps the connection open unanswered.
  using Responder = std::function<std::optional<Reply>(const std::string& request)>;

  explicit ScriptedServer(Responder responder) : responder_(std::move(responder)) {}
  ~ScriptedServer() override { Stop(); }

 protected:
  void OnRequest(int connection, const std::string& request) override {
    std::optional<Reply> reply = responder_(request);
    if (reply) Send(connection, *reply);
  }

 private:
  Responder responder_;
};

// An address on 127.0.0.1 that drops everything sent to it: a listener whose
// queue of connections is full (one connection that is never accepted), so
// the kernel drops every further connection request and a connect there
// neither succeeds nor fails (for two minutes).
class BlackHoleListener {
 public:
  BlackHoleListener() {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listenFd_, 0) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    fillerFd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fillerFd_, reinterpret_cast<sockaddr*>(&address), length) == 0) port_ = ntohs(address.sin_port);
  }
  ~BlackHoleListener() {
    if (fillerFd_ >= 0) close(fillerFd_);
    if (listenFd_ >= 0) close(listenFd_);
  }
  BlackHoleListener(const BlackHoleListener&) = delete;
  BlackHoleListener& operator=(const BlackHoleListener&) = delete;

  // 0 when it could not be set up.
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int fillerFd_ = -1;
  int port_ = 0;
};

// bytes cut at the given offsets (ascending, inside the text).
inline std::vector<std::string> SplitAt(const std::string& bytes, const std::vector<size_t>& offsets) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t offset : offsets) {
    if (offset <= start || offset >= bytes.size()) continue;
    pieces.push_back(bytes.substr(start, offset - start));
    start = offset;
  }
  pieces.push_back(bytes.substr(start));
  return pieces;
}

}  // namespace bm::test
