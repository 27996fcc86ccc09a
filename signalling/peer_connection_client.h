#pragma once
// The client of the service's HTTP signalling server: signs in to a session,
// learns the other participants' ids, sends peer messages one request at a
// time and receives the participants' messages by long polling.
//
// Threads: every call, every socket event, the resolver's result and every
// observer event belong to one kit thread, the thread that drives the client
// (the program's main thread). Delayed retries and polls are posted to that
// thread. No lock.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kit/async_resolver.h"
#include "kit/async_socket.h"
#include "kit/message.h"
#include "kit/socket_address.h"
#include "signalling/peer_connection_client_observer.h"

namespace talk_base {
class Thread;
}

namespace quvo::signalling {

// The data of message kMsgConnectToServer.
struct SignallingServerLogin {
  std::string host;
  int port = 0;
  int userId = -1;
  std::string sessionId;
};
using SignallingServerLoginData = talk_base::TypedMessageData<SignallingServerLogin>;

class PeerConnectionClient : public talk_base::MessageHandler {
 public:
  enum State {
    NOT_CONNECTED = 0,
    RESOLVING = 1,
    SIGNING_IN = 2,
    CONNECTED = 3,
    IN_MESSAGE_LOOP = 4,  // never entered
    SIGNING_OUT_WAITING = 5,
    SIGNING_OUT = 6,
  };
  // Thread messages handled by OnMessage (any other id starts a sign-in).
  enum : uint32_t {
    kMsgStartSignIn = 0,
    kMsgHangingGet = 1,
    kMsgRequestTimeout = 2,
    kMsgLongPollConnectTimeout = 3,
    kMsgConnectToServer = 100,
  };
  static constexpr int kDefaultPort = 5000;
  static constexpr int kReconnectDelayMs = 2000;
  static constexpr int kPollDelayMs = 500;
  // The sign-in (name look-up, connection, the retries of a refused
  // connection and the response) and every later request on the control
  // connection must be over within this time; otherwise the signalling has
  // failed. A long poll's connection must be made within it too (its answer
  // may take as long as the server likes).
  static constexpr int kRequestTimeoutMs = 10000;
  // A long poll that the server closes without a byte within this time of
  // its connection was closed at once: a server's own time-out of a poll it
  // had nothing for takes longer. kMaxEmptyPollsInARow such polls in a row
  // are a broken server and end the signalling.
  static constexpr int kEmptyPollAtOnceMs = 1000;
  static constexpr int kMaxEmptyPollsInARow = 5;

  // signallingThread is kept for the owner; the client does not use it.
  explicit PeerConnectionClient(talk_base::Thread* signallingThread);
  ~PeerConnectionClient() override;
  PeerConnectionClient(const PeerConnectionClient&) = delete;
  PeerConnectionClient& operator=(const PeerConnectionClient&) = delete;

  void RegisterObserver(PeerConnectionClientObserver* observer);

  void ConnectToSignallingServer(std::string host, int port, int userId, std::string sessionId);
  bool SendToPeer(int peerId, const std::string& message);
  bool SignOut();
  void Close();

  bool IsSignedIn() const { return myId_ != -1; }
  // A request is in flight on the control connection; the caller sends its
  // next message only when this is false.
  bool IsControlSocketBusy() const;
  // The peers the server announced: the sign-in list, and each later one
  // whose first message was an offer.
  std::map<int, std::string> GetPeerIds() const { return peers_; }

  int state() const { return state_; }
  // The name of a state as OnStoppedPolling reports it ("" for others).
  static std::string StateName(int state);

  void OnMessage(talk_base::Message* msg) override;

 private:
  void StartSignIn();
  // A delayed message to this client on the thread that runs it.
  void PostToSelf(int delayMs, uint32_t id);
  // Connects the hanging-get socket for the next long poll; caller names the
  // method in the log record of a failure. A connection that cannot even be
  // started ends the signalling (EndOnFailure) and gives false.
  bool StartLongPoll(const std::string& caller);
  bool ConnectControlSocket();
  void OnResolveResult(talk_base::AsyncResolver* resolver);
  void OnConnect(talk_base::AsyncSocket* socket);
  void OnHangingGetConnect(talk_base::AsyncSocket* socket);
  void OnRead(talk_base::AsyncSocket* socket);
  void OnHangingGetRead(talk_base::AsyncSocket* socket);
  void OnWrite(talk_base::AsyncSocket* socket);
  // The socket's own close event: a response cut short ends the session's
  // signalling; otherwise OnClose.
  void OnSocketClosed(talk_base::AsyncSocket* socket, int error);
  void OnClose(talk_base::AsyncSocket* socket, int error);

  // Reads what has arrived. True when buffer held one complete response: it
  // is moved to *response (the buffer is emptied). A malformed response ends
  // the exchange (EndOnFailure) and gives false.
  bool ReadIntoBuffer(talk_base::AsyncSocket* socket, std::string* buffer, std::string* response);
  // Status 200 and a body; any other status ends the session's signalling.
  bool ParseServerResponse(const std::string& response, std::string* body);
  void DispatchPollResponse(const std::string& response, const std::string& body);
  void ParsePeerIds(const std::string& body);
  // The signalling failed (a response that could not be read, a refused or
  // broken long poll, no answer in time): Close, then
  // OnSignallingServerConnectionFailure (unless a sign-out was under way,
  // which asked for the end) and OnDisconnected.
  void EndOnFailure();
  // The time limit of the request that starts now (kRequestTimeoutMs);
  // disarmed when its response is complete or its connection ends.
  void ArmRequestTimeout();
  void DisarmRequestTimeout();
  void OnRequestTimeout();
  void OnLongPollConnectTimeout();
  // Starts writing request on socket; the rest follows on write events.
  void SendRequest(talk_base::AsyncSocket* socket, std::string request);

  PeerConnectionClientObserver* observer_ = nullptr;
  talk_base::Thread* signallingThread_;  // the owner's; kept for it, not used here
  talk_base::SocketAddress serverAddress_;
  std::unique_ptr<talk_base::AsyncResolver> resolver_;
  std::unique_ptr<talk_base::AsyncSocket> controlSocket_;
  std::unique_ptr<talk_base::AsyncSocket> hangingGet_;
  std::string onConnectData_;
  std::string controlData_;
  std::string notificationData_;
  std::string clientId_;
  std::string sessionKey_;
  std::map<int, std::string> peers_;
  int state_ = NOT_CONNECTED;
  int myId_ = -1;

  // Bytes of a request not yet taken by its socket.
  std::string controlOutgoing_;
  std::string hangingGetOutgoing_;
  // Set when a complete response was read on the connection; a connection
  // that ends without one was cut short.
  bool controlResponseDone_ = true;
  bool hangingGetResponseDone_ = true;
  // When the current long poll connected (TimeMillis), and how many polls in
  // a row the server closed at once without a byte.
  int64_t hangingGetConnectedAt_ = 0;
  int emptyPollsInARow_ = 0;
};

}  // namespace quvo::signalling
