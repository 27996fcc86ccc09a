#pragma once
// A real browser as the page of a client: headless Chromium loads a small
// page from an HTTP server of the test's on 127.0.0.1 (the page's origin,
// which the client must allow). The page's script opens the
// "quvo-protocol" WebSocket to the client's bridge, sends what the test asks
// for, and reports every message it gets and every open and close of its
// socket; both go through one poll of the page's every 20 ms (POST /poll: the
// page's events in order, answered with the test's orders in order).
//
// Threads: the HTTP server's thread hands the page's events over; the test's
// thread gives orders and reads what was received (Page's records).
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "tests/app/page.h"
#include "tests/support/test_support.h"

namespace bm::test {

class BrowserPage : public Page {
 public:
  BrowserPage();
  ~BrowserPage() override;

  // Starts the page's server and the browser, and waits for the page's
  // first poll. False when there is no browser here or it does not load the
  // page (see BrowserLog()).
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The page's origin ("http://127.0.0.1:PORT"); known before Start.
  std::string origin() const;

  // The page opens its WebSocket to the bridge on port; true once open.
  bool Connect(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The page closes its WebSocket (close handshake) and waits until closed.
  bool Close(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The page's WebSocket is open (as of its last poll).
  bool connected() const { return open_.load(); }
  // Times the page's WebSocket closed, whoever closed it.
  int closes() const { return closes_.load(); }

  // Queued for the page's next poll; false when its WebSocket is not open.
  bool SendRaw(const std::string& text) override;

  // What the browser wrote to its standard error (console lines included).
  std::string BrowserLog() const;
  // Ends the browser and the helpers it started.
  void Stop();

 private:
  class Server;
  void Order(const std::string& order);
  // Server thread: the page's events of one poll; its orders to answer with.
  std::string OnPoll(const std::string& events);

  TempDir dir_;
  std::unique_ptr<Server> server_;
  ChildProcess browser_;
  std::mutex ordersMutex_;
  std::deque<std::string> orders_;  // JSON objects, guarded by ordersMutex_
  std::atomic<int> polls_{0};
  std::atomic<bool> open_{false};
  std::atomic<int> opens_{0};
  std::atomic<int> closes_{0};
};

}  // namespace bm::test
