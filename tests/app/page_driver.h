#pragma once
// Plays the service's web page against a running client: opens the
// "quvo-protocol" WebSocket on the client's bridge port, sends the login as
// text commands and commands as text or JSON, and keeps everything the client
// sends back: text notifications (CONLOG, CONNUP, CONNDN, SIGERR, SCDVRS,
// SCDCHN) and JSON messages (log records and protocol replies). The input
// levels (VOLLVL, ten a second in a session) are only counted and the last
// one kept.
//
// Threads: a reader thread of its own receives; the test's thread sends and
// reads what was received. One lock guards the socket and the records.
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ws_test_client.h"

namespace bm::test {

// The origin of the service's own page (the bridge's default allowed origin).
inline constexpr char kServicePageOrigin[] = "https://brindlemoor.example";

// One JSON message from the client: {"code":..,"message":..,"type":..}.
struct PageJson {
  std::string type;
  std::string code;
  std::string message;
};

struct PageLogin {
  std::string signallingHost = "127.0.0.1";
  int signallingPort = 0;
  std::string sessionId;
  int userId = -1;
};

class PageDriver {
 public:
  PageDriver() = default;
  ~PageDriver();
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // Connects to the bridge on port (waiting up to timeout for it to listen).
  bool Connect(int port, const std::string& origin = kServicePageOrigin,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes the connection as a page that goes away does (close handshake).
  void Close();
  bool connected();

  // The seven login commands; the last one completes the login.
  bool Login(const PageLogin& login);
  // "CODE:value" (or "CODE" alone when value is empty).
  bool SendCommand(const std::string& code, const std::string& value = "");
  // {"type":type,"code":code,"message":message}.
  bool SendJson(const std::string& code, const Json::Value& message, const std::string& type = "protocol");
  bool SendRaw(const std::string& text);

  // Every message received so far except VOLLVL, in order.
  std::vector<std::string> Messages();
  // Texts received that start with prefix ("CONNUP:"), prefix removed.
  std::vector<std::string> Texts(const std::string& prefix);
  // The JSON messages received so far.
  std::vector<PageJson> JsonMessages();
  std::vector<PageJson> JsonWithCode(const std::string& code);

  // Waits until a text starting with prefix arrived (count of them, at
  // least); the last one's rest, or nullopt on timeout.
  std::optional<std::string> WaitForText(const std::string& prefix, size_t count = 1,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until a JSON message with that code arrived (count, at least).
  std::optional<PageJson> WaitForCode(const std::string& code, size_t count = 1,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until pred(Messages()) holds.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

  size_t InputLevelCount();
  std::string LastInputLevels();
  // Messages and counts are forgotten (the connection stays).
  void ClearReceived();

 private:
  void ReadLoop();

  std::mutex mutex_;
  std::condition_variable received_;
  WsClient client_;
  std::vector<std::string> messages_;
  size_t levelCount_ = 0;
  std::string lastLevels_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Parses one JSON message of the client; nullopt for text notifications.
std::optional<PageJson> ParsePageJson(const std::string& text);

}  // namespace bm::test
