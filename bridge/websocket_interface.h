#pragma once
// The browser bridge: a small WebSocket and HTTP server on the loopback
// interface through which the service's web page reads the client version
// (HTTP), checks that the client runs ("rnck-protocol") and, on
// "quvo-protocol", sends its login and commands and receives replies,
// notifications, levels and log records.
//
// Several connections may be open on "quvo-protocol" (pages, tabs, local
// tools). A text sent on the service thread while a page's message is being
// handled is that page's reply and goes to that connection alone; every other
// text goes to every page connection, or waits in the queue for the next page
// when none is connected. Only the close of the connection that completed the
// login, or of the last page connection, ends the session. No WebSocket
// connection is closed for being quiet (the page may connect when it loads and
// log in much later); only when the WebSocket connections near the server's
// table limit is the oldest of them closed, never the one whose login began
// the session. A connection that has not finished its handshake has a few
// seconds for it, and near the table's limit the oldest of those is closed
// first, so that local processes cannot keep the page out.
//
// Threads: the service thread (the main thread in the program; the thread
// given to Start) runs the periodic service pass, every libwebsockets
// callback, ReadQuvoMessage and every observer call; RegisterObserver and
// the login accessors belong to it too. Start and Stop may be called from any
// thread (Stop is carried out on the service thread). The senders and OnLog
// may be called from any thread: off the service thread they only push to the
// locked queue and post a write request to the service thread, which hands
// the queued texts to the connections; no libwebsockets call is ever made
// outside the service thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "bridge/login_data.h"
#include "bridge/origin_policy.h"
#include "bridge/websocket_interface_observer.h"
#include "bridge/write_buffer.h"
#include "common/logging.h"
#include "kit/driver_entry.h"
#include "kit/message.h"
#include "kit/thread.h"

struct lws;
struct lws_context;

namespace quvo::bridge {

class WebSocketInterface : public talk_base::MessageHandler, public quvo::logging::LogObserver {
 public:
  static constexpr int kDefaultPort = 5074;
  static constexpr int kServiceIntervalMs = 100;
  // A page message larger than this is dropped with a log record.
  static constexpr size_t kMaxIncomingMessageBytes = 256 * 1024;
  // Bounds of the outgoing queue, in messages.
  static constexpr size_t kMaxQueuedWithoutPage = 1000;
  static constexpr size_t kMaxQueuedWithPage = 65536;
  // Sockets the server serves at once (its listening socket among them).
  static constexpr size_t kMaxConnections = 128;
  // WebSocket connections of both protocols kept open at most; the rest of
  // the table is for handshakes under way and HTTP requests.
  static constexpr size_t kMaxOpenWebSockets = kMaxConnections - 16;
  // Accepted connections of any kind kept open at most. A full table stops
  // libwebsockets accepting, and a new page then waits in the listener's
  // queue behind every connection queued before it; past this bound the
  // oldest connections that have not finished a handshake are closed before
  // each service pass, so that the table keeps free places for that queue.
  static constexpr size_t kMaxAcceptedConnections = kMaxConnections - 8;
  // Seconds a connection has, from its accept, to send its whole WebSocket
  // handshake or HTTP request (a browser on this machine needs milliseconds).
  static constexpr unsigned int kHandshakeSeconds = 5;

  enum MessageId : uint32_t {
    kServiceMessage = 667,      // service pass, every 100 ms
    kInputLevelsMessage = 668,  // input levels to the page, every 100 ms in a session
    kWriteRequestMessage = 669, // a sender queued text
    kStopMessage = 670,         // Stop carried out on the service thread
  };

  struct Options {
    int port = kDefaultPort;  // 0: any free port (see port())
    std::vector<std::string> allowedOrigins;
  };
  // Port from the setting "bridge.port", origins from "bridge.allowed_origins";
  // without that setting, the origin of the service's web address
  // ("service.url", else the built-in address).
  static Options OptionsFromSettings();

  // The process-wide bridge, created on the first call (on the main thread
  // before other threads exist) and never destroyed.
  static WebSocketInterface* Instance();

  WebSocketInterface();
  ~WebSocketInterface() override;
  WebSocketInterface(const WebSocketInterface&) = delete;
  WebSocketInterface& operator=(const WebSocketInterface&) = delete;

  virtual void RegisterObserver(WebSocketInterfaceObserver* observer);

  // Starts the server with the settings, serviced on the calling thread.
  int Start();
  // Starts the server; thread null: the calling thread. Returns 0, or -1 with
  // the record "Failed to start WebSocketInterface!" (port taken, no thread).
  int Start(const Options& options, talk_base::Thread* thread = nullptr);
  void Stop();
  bool IsStarted() const { return started_.load(); }
  // The listening port while started, else -1.
  int port() const { return port_.load(); }

  // Senders: any thread.
  void SendConsoleLog(const std::string& text);
  void SendPeerConnected(int peerId);
  void SendPeerDisconnected(int peerId);
  void SendSignallingError(const std::string& text);
  void SendInputLevels();
  void SendDriverNames(int selected, const std::vector<webrtc::DriverEntry>& drivers);
  void SendChannelNames(const std::map<int, std::string>& inputs, const std::map<int, std::string>& outputs);
  void SendJSONMessage(const std::string& type, const std::string& code, const std::string& message);

  // quvo::logging::LogObserver: any thread.
  void OnLog(quvo::logging::severity level, const std::string& message, std::string code) override;
  // talk_base::MessageHandler: the service thread.
  void OnMessage(talk_base::Message* msg) override;

  // One message of the page (service thread).
  void ReadQuvoMessage(const std::string& message);
  static bool ReadJSONQuvoMessage(const std::string& message, std::string& type, std::string& code,
                                  Json::Value& messageValue);

  // The libwebsockets protocol callbacks (internal to the implementation).
  struct Callbacks;

  // Service thread (or after Stop).
  const LoginData& login() const { return login_; }
  bool IsInSession() const { return inSession_.load(); }
  bool IsLoginDelivered() const { return loginDelivered_.load(); }
  // Takes the oldest queued outgoing text (diagnostics and tests).
  bool PopQueuedMessage(std::string* message) { return queue_.Pop(message); }

 private:
  struct Connection {
    uint64_t id = 0;        // never reused
    std::string partial;    // fragments of the message being received
    size_t droppedBytes = 0;
    bool oversize = false;
    std::deque<std::string> outgoing;  // texts for this page, oldest first
  };

  void Service();
  void BeginSession();
  void OnConnectionClosed();
  void StopOnServiceThread();
  void Enqueue(std::string text);
  void RequestWrite();
  void UpdateQueueBound();
  // Service thread: hands the queued texts to every page connection.
  void DistributeQueued();
  void QueueFor(lws* wsi, Connection& connection, std::string text);
  // Service thread: the connection whose message is being handled, if any.
  Connection* AskingConnection();
  void NoteLoginCommand();
  // Records a new WebSocket connection and, near the table's limit, closes
  // the oldest other one that did not begin the session. Returns its id.
  uint64_t AddOpen(lws* wsi);
  void OnAccepted(lws* wsi);
  void OnDestroyed(lws* wsi);
  // Past kMaxAcceptedConnections, closes the oldest connections that have not
  // finished a handshake.
  void CloseOldestHandshakes();
  void OnCheckEstablished(lws* wsi);
  void OnCheckClosed(lws* wsi);

  // libwebsockets callbacks, service thread.
  int OnHttpRequest(lws* wsi, size_t uriLength);
  bool FilterConnection(lws* wsi, bool dumpHeaders);
  void OnQuvoEstablished(lws* wsi);
  void OnQuvoClosed(lws* wsi);
  void OnQuvoReceive(lws* wsi, const char* data, size_t length);
  int WritePendingMessages(lws* wsi);

  // Text commands (service thread).
  void SetSignallingServer(const std::string& value);
  void SetSessionId(const std::string& value);
  void SetTurnCredential(const std::string& value);
  void SetTurnUserName(const std::string& value);
  void SetUserId(const std::string& value);
  void HandleLocalMonitorVolume(const std::string& value);
  void HandlePeerVolume(const std::string& value);
  void HandleChannelSelection(const std::string& value);
  bool HandleTextCommand(const std::string& command, const std::string& value);
  void HandleJsonMessage(const std::string& code, const Json::Value& messageValue);
  void HandleSongExistingInfo(const Json::Value& messageValue);

  WebSocketInterfaceObserver* observer_ = nullptr;
  LoginData login_;
  ListWriteBuffer queue_;
  lws_context* context_ = nullptr;
  const int serviceIntervalMs_ = kServiceIntervalMs;
  std::atomic<bool> started_{false};
  std::atomic<bool> loginDelivered_{false};
  std::atomic<bool> inSession_{false};

  std::atomic<talk_base::Thread*> thread_{nullptr};
  std::atomic<bool> writeRequestPosted_{false};
  std::atomic<int> port_{-1};
  std::atomic<size_t> droppedOutgoing_{0};
  OriginPolicy originPolicy_;
  std::map<lws*, Connection> connections_;  // established "quvo-protocol" connections
  // Service thread: open WebSocket connections of both protocols, by id
  // (oldest first).
  std::map<uint64_t, lws*> open_;
  // Service thread: accepted connections that have not finished a WebSocket
  // handshake (HTTP requests among them), by id (oldest first).
  std::map<uint64_t, lws*> handshaking_;
  size_t closedHandshakes_ = 0;  // closed by CloseOldestHandshakes
  uint64_t nextConnectionId_ = 0;
  lws* replyTo_ = nullptr;      // the connection whose message is being handled
  uint64_t loginSender_ = 0;    // connection that sent the last login command
  uint64_t sessionOwner_ = 0;   // connection whose login began the session
  size_t droppedForPages_ = 0;  // texts dropped from full page queues
};

}  // namespace quvo::bridge
