#pragma once
// What a page of the service sees of a client and says to it, whatever
// carries it (the tests' own WebSocket, or a browser): it sends the login as
// text commands and commands as text or JSON, and keeps everything the client
// sends back: text notifications (CONLOG, CONNUP, CONNDN, SIGERR, SCDVRS,
// SCDCHN) and JSON messages (log records and protocol replies). The input
// levels (VOLLVL, ten a second in a session) are only counted and the last
// one kept.
//
// Threads: the carrier's thread calls Received; the test's thread sends and
// reads what was received. One lock guards the records.
#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

class Page {
 public:
  Page() = default;
  virtual ~Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Hands one text message to the client; false when the page is not
  // connected.
  virtual bool SendRaw(const std::string& text) = 0;

  // The seven login commands; the last one completes the login.
  bool Login(const PageLogin& login);
  // "CODE:value" (or "CODE" alone when value is empty).
  bool SendCommand(const std::string& code, const std::string& value = "");
  // {"type":type,"code":code,"message":message}.
  bool SendJson(const std::string& code, const Json::Value& message, const std::string& type = "protocol");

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

 protected:
  // The carrier's thread: one message from the client.
  void Received(const std::string& message);
  // Wakes the waits (the connection ended: what they wait for may not come).
  void WakeWaiters() { received_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable received_;
  std::vector<std::string> messages_;
  size_t levelCount_ = 0;
  std::string lastLevels_;
};

// Parses one JSON message of the client; nullopt for text notifications.
std::optional<PageJson> ParsePageJson(const std::string& text);
// A JSON text (such as a reply's message); null when it is not JSON.
Json::Value ParseJsonText(const std::string& text);

}  // namespace bm::test
