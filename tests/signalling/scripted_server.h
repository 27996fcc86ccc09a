#pragma once
// A server that answers each request with bytes the test chose: a fake peer
// for the client's exact requests and for broken responses.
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
