#pragma once
// Plays the service's web page against a running client over a WebSocket of
// the test's own: opens the "quvo-protocol" WebSocket on the client's bridge
// port; what it sends and keeps is Page's.
//
// Threads: a reader thread of its own receives; the test's thread sends and
// reads what was received. One lock guards the socket, Page's lock the
// records.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tests/app/page.h"
#include "ws_test_client.h"

namespace bm::test {

class PageDriver : public Page {
 public:
  PageDriver() = default;
  ~PageDriver() override;

  // Connects to the bridge on port (waiting up to timeout for it to listen).
  bool Connect(int port, const std::string& origin = kServicePageOrigin,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes the connection as a page that goes away does (close handshake).
  void Close();
  bool connected();

  bool SendRaw(const std::string& text) override;

 private:
  void ReadLoop();

  std::mutex socketMutex_;
  WsClient client_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace bm::test
