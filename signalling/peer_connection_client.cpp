/*
 * Runs the signalling client as a state machine on one kit thread. ConnectToSignallingServer
 * resolves the server if needed. StartSignIn opens a control socket whose first request is the
 * sign-in, and the sign-in response's peer list moves the client to CONNECTED and starts the
 * hanging-get socket. Each later control request (a peer message, the sign-out) opens a fresh
 * control connection and writes its request from OnConnect; each long poll reconnects the
 * hanging-get socket, dispatches its complete response to the observer and posts the next poll 500
 * ms later. ReadIntoBuffer frames responses for both sockets, OnSocketClosed sorts close events
 * before OnClose, and failures converge on EndOnFailure, while posted timer messages bound how
 * long the server may stay silent.
 */
#include "signalling/peer_connection_client.h"

#include <sys/socket.h>

#include <cerrno>

#include "common/logging.h"
#include "common/message_codes.h"
#include "kit/thread.h"
#include "signalling/signalling_protocol.h"

namespace quvo::signalling {

using quvo::logging::Log;
using talk_base::AsyncSocket;

namespace {

// Size of the scratch buffer each Recv call fills; a larger response arrives over several passes
// of the read loop.
constexpr size_t kReadChunk = 65535;

}  // namespace

PeerConnectionClient::PeerConnectionClient(talk_base::Thread* signallingThread)
    : signallingThread_(signallingThread) {}

// Frees sockets and resolver without signing out; the base class drops the
// retries and polls still queued for this client.
PeerConnectionClient::~PeerConnectionClient() = default;

// The observer is not owned and may be null; every callback below checks it, so a client without
// one still runs but tells nobody.
void PeerConnectionClient::RegisterObserver(PeerConnectionClientObserver* observer) { observer_ = observer; }

std::string PeerConnectionClient::StateName(int state) {
  switch (state) {
    case NOT_CONNECTED: return "NOT_CONNECTED";
    case RESOLVING: return "RESOLVING";
    case SIGNING_IN: return "SIGNING_IN";
    case CONNECTED: return "CONNECTED";
    case IN_MESSAGE_LOOP: return "IN_MESSAGE_LOOP";
    case SIGNING_OUT_WAITING: return "SIGNING_OUT_WAITING";
    case SIGNING_OUT: return "SIGNING_OUT";
  }
  return "";
}

// Counts only in CONNECTED: during sign-in or sign-out the control socket is open too, but this
// returns false then.
bool PeerConnectionClient::IsControlSocketBusy() const {
  return state_ == CONNECTED && controlSocket_ && controlSocket_->GetState() != AsyncSocket::CS_CLOSED;
}

void PeerConnectionClient::ConnectToSignallingServer(std::string host, int port, int userId,
                                                     std::string sessionId) {
  Log(logging::Info,
      "PeerConnectionClient::ConnectToSignallingServer() - Server: " + host + ", Port: " + std::to_string(port) +
          ", User ID: " + std::to_string(userId) + ", Session ID: " + sessionId,
      FILLOG);
  sessionKey_ = sessionId;
  myId_ = userId;

  if (state_ != NOT_CONNECTED) {
    Log(logging::Warning,
        "PeerConnectionClient::ConnectToSignallingServer() - The client must not be connected before you can call "
        "Connect()",
        FILLOG);
    if (observer_) observer_->OnSignallingServerConnectionFailure();
    return;
  }
  if (host.empty()) {
    if (observer_) observer_->OnSignallingServerConnectionFailure();
    return;
  }
  // A port below 1 means the default, so 0 or -3 becomes kDefaultPort (5000); 65536 and above fail
  // at once.
  if (port < 1) port = kDefaultPort;
  if (port > 65535) {
    Log(logging::Error,
        "PeerConnectionClient::ConnectToSignallingServer() - Port " + std::to_string(port) + " is not a TCP port",
        FILLOG);
    if (observer_) observer_->OnSignallingServerConnectionFailure();
    return;
  }
  serverAddress_ = talk_base::SocketAddress(host, port);
  // From here on the sign-in has kRequestTimeoutMs to succeed.
  ArmRequestTimeout();

  // A host name goes to the asynchronous resolver, whose result arrives later on this thread
  // through OnResolveResult; a literal address signs in at once.
  if (serverAddress_.IsUnresolved()) {
    state_ = RESOLVING;
    resolver_ = std::make_unique<talk_base::AsyncResolver>();
    resolver_->SignalWorkDone.connect(this, &PeerConnectionClient::OnResolveResult);
    resolver_->Start(serverAddress_);
  } else {
    StartSignIn();
  }
}

void PeerConnectionClient::OnResolveResult(talk_base::AsyncResolver* resolver) {
  Log(logging::Info, "PeerConnectionClient::OnResolveResult()", FILLOG);
  if (resolver->GetError() != 0) {
    if (observer_) observer_->OnSignallingServerConnectionFailure();
    resolver_.reset();  // the resolver returns without touching itself
    state_ = NOT_CONNECTED;
    return;
  }
  // The resolved address replaces the host name and keeps the port set earlier.
  serverAddress_ = resolver->address();
  StartSignIn();
}

void PeerConnectionClient::StartSignIn() {
  talk_base::Thread* thread = talk_base::Thread::Current();
  // Both sockets are made for the current thread and the server's address family; the hanging-get
  // one stays idle until the sign-in response, when StartLongPoll connects it.
  controlSocket_ = std::make_unique<AsyncSocket>(thread, serverAddress_.family(), SOCK_STREAM);
  hangingGet_ = std::make_unique<AsyncSocket>(thread, serverAddress_.family(), SOCK_STREAM);

  controlSocket_->SignalCloseEvent.connect(this, &PeerConnectionClient::OnSocketClosed);
  hangingGet_->SignalCloseEvent.connect(this, &PeerConnectionClient::OnSocketClosed);
  controlSocket_->SignalConnectEvent.connect(this, &PeerConnectionClient::OnConnect);
  hangingGet_->SignalConnectEvent.connect(this, &PeerConnectionClient::OnHangingGetConnect);
  controlSocket_->SignalReadEvent.connect(this, &PeerConnectionClient::OnRead);
  hangingGet_->SignalReadEvent.connect(this, &PeerConnectionClient::OnHangingGetRead);
  controlSocket_->SignalWriteEvent.connect(this, &PeerConnectionClient::OnWrite);
  // Both sockets share OnWrite, which picks the pending buffer by comparing the socket with
  // controlSocket_.
  hangingGet_->SignalWriteEvent.connect(this, &PeerConnectionClient::OnWrite);

  // The sign-in request is parked until OnConnect, since nothing can be written before the
  // connection is made.
  onConnectData_ = SignInRequest(myId_, sessionKey_, clientId_);

  // The state becomes SIGNING_IN only when the connect was started; on failure
  // ConnectControlSocket has already run Close, leaving NOT_CONNECTED.
  if (ConnectControlSocket()) {
    state_ = SIGNING_IN;
  } else if (observer_) {
    observer_->OnSignallingServerConnectionFailure();
  }
}

bool PeerConnectionClient::ConnectControlSocket() {
  Log(logging::Info, "PeerConnectionClient::ConnectControlSocket()", FILLOG);
  // Each request uses a fresh connection, so leftovers of the previous one are dropped;
  // controlResponseDone_ stays true until OnConnect writes the request, so a clean close before
  // then is not taken as a cut-short response.
  controlData_.clear();
  controlOutgoing_.clear();
  controlResponseDone_ = true;
  if (controlSocket_->Connect(serverAddress_) == AsyncSocket::kSocketError) {
    Log(logging::Error,
        "PeerConnectionClient::ConnectControlSocket() - talk_base::Socket::Connect() returned SOCKET_ERROR", FILLOG);
    // Close ends the whole session (hanging get, peers, id), not just this connection.
    Close();
    return false;
  }
  return true;
}

void PeerConnectionClient::OnConnect(AsyncSocket* socket) {
  controlResponseDone_ = false;
  std::string request;
  // Swapping empties onConnectData_, so the request goes out once per connection; a retry through
  // StartSignIn builds it again.
  request.swap(onConnectData_);
  SendRequest(socket, std::move(request));
}

void PeerConnectionClient::OnHangingGetConnect(AsyncSocket* socket) {
  // The poll has connected, so its connect timer is cancelled; the connection time starts the
  // clock OnSocketClosed uses to spot polls closed at once.
  if (talk_base::Thread* thread = talk_base::Thread::Current()) thread->Clear(this, kMsgLongPollConnectTimeout);
  hangingGetConnectedAt_ = talk_base::TimeMillis();
  notificationData_.clear();
  hangingGetResponseDone_ = false;
  SendRequest(socket, HangingGetRequest(sessionKey_, myId_));
}

void PeerConnectionClient::SendRequest(AsyncSocket* socket, std::string request) {
  (socket == controlSocket_.get() ? controlOutgoing_ : hangingGetOutgoing_) = std::move(request);
  // OnWrite sends what the socket takes now; the rest waits for the socket's write event, which
  // calls OnWrite again.
  OnWrite(socket);
}

void PeerConnectionClient::OnWrite(AsyncSocket* socket) {
  // A request larger than the socket takes at once goes out in pieces.
  std::string& outgoing = socket == controlSocket_.get() ? controlOutgoing_ : hangingGetOutgoing_;
  while (!outgoing.empty()) {
    int sent = socket->Send(outgoing.data(), outgoing.size());
    // Example: a 3000-byte request where Send takes 2048 leaves 952 bytes; if the next Send gives
    // 0 or less and the socket reports IsBlocking, the 952 wait for the next write event, while
    // any other error drops them.
    if (sent <= 0) {
      if (!socket->IsBlocking()) {
        Log(logging::Error,
            "PeerConnectionClient::OnWrite() - Sending the request failed, error " +
                std::to_string(socket->GetError()),
            FILLOG);
        outgoing.clear();
      }
      return;
    }
    outgoing.erase(0, static_cast<size_t>(sent));
  }
}

bool PeerConnectionClient::ReadIntoBuffer(AsyncSocket* socket, std::string* buffer, std::string* response) {
  // The loop drains everything the socket has now into buffer; a Recv result of 0 or less ends it.
  std::string chunk(kReadChunk, '\0');
  while (true) {
    int received = socket->Recv(chunk.data(), chunk.size());
    if (received <= 0) break;
    buffer->append(chunk.data(), static_cast<size_t>(received));
    // Never hold more than one response's worth; the framing below decides.
    if (buffer->size() > kMaxResponseBytes) break;
  }

  // FrameResponse judges the whole buffer: malformed, incomplete, or complete with header end,
  // content length and whether the server will close.
  ResponseFraming framing = FrameResponse(*buffer);
  if (buffer->find("\r\n\r\n") != std::string::npos) {
    Log(logging::Debug, "PeerConnectionClient::ReadIntoBuffer() - Headers received", FILLOG);
  }
  if (framing.kind == ResponseFraming::kMalformed) {
    if (framing.noContentLength) {
      Log(logging::Error, "PeerConnectionClient::ReadIntoBuffer() - No content length field specified by the server.",
          FILLOG);
    } else {
      Log(logging::Error, "PeerConnectionClient::ReadIntoBuffer() - Unusable response from the server: " +
                              framing.problem, FILLOG);
    }
    // A malformed response cannot be resynchronised, so the buffer is dropped and the session
    // ends.
    buffer->clear();
    EndOnFailure();
    return false;
  }
  // Incomplete: the bytes stay in buffer and the next read event appends to them.
  if (framing.kind == ResponseFraming::kIncomplete) return false;

  // One complete response: take it out before any event runs, so that a new
  // request started from an event finds an empty buffer.
  *response = buffer->substr(0, framing.headerEnd + 4 + framing.contentLength);
  // Example: headers ending at offset 100 with a content length of 20 give a 124-byte response, 4
  // of them the blank line's CR LF CR LF; the whole buffer is then emptied.
  buffer->clear();
  (socket == controlSocket_.get() ? controlResponseDone_ : hangingGetResponseDone_) = true;
  // A complete poll response shows the server serves long polls, so the count of polls closed at
  // once restarts.
  if (socket == hangingGet_.get()) emptyPollsInARow_ = 0;
  // The request was answered in time; a request started from an event below
  // arms its own limit.
  if (socket == controlSocket_.get()) DisarmRequestTimeout();

  if (framing.connectionClose) {
    // A closed socket sends no close event: report the end here.
    socket->Close();
    // With error 0 OnClose treats this as an ordinary end: the control side reports
    // OnMessageSent(0), the poll side leaves the next poll to OnHangingGetRead.
    OnClose(socket, 0);
  }
  return true;
}

bool PeerConnectionClient::ParseServerResponse(const std::string& response, std::string* body) {
  // Any status but 200 ends the signalling, so one rejected request ends the whole session.
  int status = ResponseStatus(response);
  if (status != 200) {
    Log(logging::Error, "PeerConnectionClient::ParseServerResponse() - Received error from server", FILLOG);
    EndOnFailure();
    return false;
  }
  size_t headerEnd = response.find("\r\n\r\n");
  // Without a header end there is no body; this returns false without ending the session.
  if (headerEnd == std::string::npos) return false;
  *body = response.substr(headerEnd + 4);
  return true;
}

void PeerConnectionClient::EndOnFailure() {
  // A sign-out asked for the end: only a failure otherwise reaches the page.
  const bool signingOut = state_ == SIGNING_OUT || state_ == SIGNING_OUT_WAITING;
  Close();
  if (!observer_) return;
  if (!signingOut) observer_->OnSignallingServerConnectionFailure();
  observer_->OnDisconnected();
}

void PeerConnectionClient::ArmRequestTimeout() {
  talk_base::Thread* thread = talk_base::Thread::Current();
  if (!thread) return;
  // Clearing first keeps one pending limit per client: a new request restarts the 10 s instead of
  // adding a second timer. Without a kit thread no limit is set.
  thread->Clear(this, kMsgRequestTimeout);
  thread->PostDelayed(kRequestTimeoutMs, this, kMsgRequestTimeout);
}

void PeerConnectionClient::DisarmRequestTimeout() {
  if (talk_base::Thread* thread = talk_base::Thread::Current()) thread->Clear(this, kMsgRequestTimeout);
}

void PeerConnectionClient::OnRequestTimeout() {
  // With kRequestTimeoutMs at 10000 this reads "10 s".
  const std::string limit = std::to_string(kRequestTimeoutMs / 1000) + " s";
  if (state_ == RESOLVING || state_ == SIGNING_IN) {
    Log(logging::Error,
        "PeerConnectionClient::OnRequestTimeout() - The sign-in to the signalling server did not succeed within " +
            limit + " (state " + StateName(state_) + ")",
        FILLOG);
  } else if (state_ == SIGNING_OUT || state_ == SIGNING_OUT_WAITING || IsControlSocketBusy()) {
    Log(logging::Error,
        "PeerConnectionClient::OnRequestTimeout() - The signalling server did not answer a request within " + limit +
            " (state " + StateName(state_) + ")",
        FILLOG);
  } else {
    return;  // nothing is waiting for the server
  }
  EndOnFailure();
}

void PeerConnectionClient::OnRead(AsyncSocket* socket) {
  std::string response;
  if (!ReadIntoBuffer(socket, &controlData_, &response)) return;

  std::string body;
  bool ok = ParseServerResponse(response, &body);
  // A failed parse has already run EndOnFailure, which set NOT_CONNECTED, so none of the branches
  // below applies after it.
  if (ok && state_ == SIGNING_IN) {
    Log(logging::Info, "PeerConnectionClient::OnRead() - state_ is SIGNING_IN", FILLOG);
    ParsePeerIds(body);
  } else if (state_ == SIGNING_OUT) {
    Log(logging::Info, "PeerConnectionClient::OnRead() - state_ is SIGNING_OUT", FILLOG);
    Close();
    if (observer_) observer_->OnDisconnected();
  } else if (state_ == SIGNING_OUT_WAITING) {
    Log(logging::Info, "PeerConnectionClient::OnRead() - state_ is SIGNING_OUT_WAITING", FILLOG);
    // The response awaited in SIGNING_OUT_WAITING has arrived, so SignOut runs again and can now
    // send the sign-out request.
    SignOut();
  }

  // Sign-in answered: the client is CONNECTED, the first long poll starts, and only then is the
  // observer told; if the poll cannot start, EndOnFailure has already reported the failure.
  if (state_ == SIGNING_IN) {
    state_ = CONNECTED;
    if (!StartLongPoll("PeerConnectionClient::OnRead()")) return;
    if (observer_) observer_->OnSignedInToSignallingServer();
  }
}

void PeerConnectionClient::ParsePeerIds(const std::string& body) {
  std::string rejected;
  // The sign-in body replaces peers_ wholesale; ParsePeerIdList gets myId_ and gathers unusable
  // entries in rejected.
  peers_ = ParsePeerIdList(body, myId_, &rejected);
  if (!rejected.empty()) {
    Log(logging::Error, "PeerConnectionClient::ParsePeerIds() - Ignored ids that are not peer ids: " + rejected,
        FILLOG);
  }
}

void PeerConnectionClient::OnHangingGetRead(AsyncSocket* socket) {
  Log(logging::Debug, "PeerConnectionClient::OnHangingGetRead()", FILLOG);
  std::string response;
  if (ReadIntoBuffer(socket, &notificationData_, &response)) {
    std::string body;
    if (ParseServerResponse(response, &body)) DispatchPollResponse(response, body);
  }

  // A finished poll has closed its socket, and the next is posted kPollDelayMs later; any other
  // outcome, including a poll still waiting for bytes, is reported through OnStoppedPolling with
  // the state's name.
  if (hangingGet_->GetState() == AsyncSocket::CS_CLOSED && state_ == CONNECTED) {
    PostToSelf(kPollDelayMs, kMsgHangingGet);
  } else if (observer_) {
    observer_->OnStoppedPolling(StateName(state_));
  }
}

void PeerConnectionClient::DispatchPollResponse(const std::string& response, const std::string& body) {
  // Checks run in order: a sender field, a numeric peer id, not this client's id, then a message;
  // each failure drops the response with a log record and tells the observer nothing.
  std::optional<std::string> senderText = ReplyIdText(body);
  if (!senderText) {
    Log(logging::Warning, "PeerConnectionClient::OnHangingGetRead() - A long-poll response without a sender",
        FILLOG);
    return;
  }
  std::optional<int> sender = ParsePeerId(*senderText);
  if (!sender) {
    // The sender text is cut to 32 characters so a long value cannot flood the log.
    Log(logging::Error,
        "PeerConnectionClient::OnHangingGetRead() - Dropped a message whose sender is not a peer id: '" +
            senderText->substr(0, 32) + "'",
        FILLOG);
    return;
  }
  if (*sender == myId_) {
    // Nobody speaks for this client: a message "from" it is not taken as a
    // peer's.
    Log(logging::Error, "PeerConnectionClient::OnHangingGetRead() - Dropped a message that names this client as its sender",
        FILLOG);
    return;
  }
  std::optional<std::string> message = CutPeerMessage(response);
  if (!message) {
    Log(logging::Warning,
        "PeerConnectionClient::OnHangingGetRead() - A long-poll response from peer " + std::to_string(*sender) +
            " without a message",
        FILLOG);
    return;
  }
  // FixCandidateGeneration rewrites the message before both the offer test and the observer see
  // it.
  std::string text = FixCandidateGeneration(*message);
  // A peer that joins after this client's sign-in introduces itself with its
  // offer (whoever signs in offers to everyone there); a sender that is
  // neither in the sign-in list nor offering is not made a peer here.
  if (peers_.count(*sender) == 0 && IsOfferMessage(text)) {
    Log(logging::Info,
        "PeerConnectionClient::OnHangingGetRead() - Peer " + std::to_string(*sender) + " joined with an offer",
        FILLOG);
    // The map value is only a label; membership is what GetPeerIds reports. This happens even
    // without an observer.
    peers_[*sender] = "received sdp form " + std::to_string(*sender);
  }
  if (!observer_) return;
  // The exact text "BYE" is a peer's leave notice; anything else is passed on as a peer message.
  if (text == "BYE") {
    observer_->OnPeerDisconnected(*sender);
  } else {
    observer_->OnMessageFromPeer(*sender, text);
  }
}

bool PeerConnectionClient::SendToPeer(int peerId, const std::string& message) {
  Log(logging::Info, "PeerConnectionClient::SendToPeer() - Sending to peer " + std::to_string(peerId), FILLOG);
  // -1 is the id of a client not signed in, and never a peer's.
  if (state_ != CONNECTED || myId_ == -1 || peerId == -1) return false;
  if (IsControlSocketBusy()) {
    // The request in flight keeps going; this one is refused whole.
    Log(logging::Error, "PeerConnectionClient::SendToPeer() - A request is still in flight", FILLOG);
    return false;
  }
  // The request waits in onConnectData_ until OnConnect; each message opens a new control
  // connection, and its 10 s limit starts now.
  onConnectData_ = quvo::signalling::SendRequest(sessionKey_, myId_, peerId, message);
  ArmRequestTimeout();
  return ConnectControlSocket();
}

bool PeerConnectionClient::SignOut() {
  // Already ended or already sending the sign-out: repeated calls return true without effect.
  if (state_ == NOT_CONNECTED || state_ == SIGNING_OUT) return true;
  if (talk_base::Thread* thread = talk_base::Thread::Current()) {
    // A sign-in retry still queued must not sign in again after this.
    thread->Clear(this, kMsgStartSignIn);
  }
  if (!controlSocket_) {
    // Still resolving the server's name: nothing was signed in.
    Close();
    if (observer_) observer_->OnDisconnected();
    return true;
  }
  // Closing the hanging get stops polling; a queued kMsgHangingGet also finds the state no longer
  // CONNECTED after the change below.
  if (hangingGet_->GetState() != AsyncSocket::CS_CLOSED) hangingGet_->Close();

  // A request is still in flight on the control socket: OnRead calls SignOut again when its
  // response arrives.
  if (controlSocket_->GetState() != AsyncSocket::CS_CLOSED) {
    state_ = SIGNING_OUT_WAITING;
    return true;
  }
  state_ = SIGNING_OUT;
  // Without an id nothing was signed in, so no request is sent.
  if (myId_ != -1) {
    onConnectData_ = SignOutRequest(myId_);
    ArmRequestTimeout();
    return ConnectControlSocket();
  }
  return true;
}

void PeerConnectionClient::OnSocketClosed(AsyncSocket* socket, int error) {
  bool control = socket == controlSocket_.get();
  bool& done = control ? controlResponseDone_ : hangingGetResponseDone_;
  // First case: the poll socket closed cleanly before any byte of a response arrived.
  if (!control && error == 0 && !done && notificationData_.empty()) {
    // A server may end a long poll it has nothing for (a time-out of its
    // own): that is no broken response, so the client polls again.
    done = true;
    socket->Close();
    if (state_ != CONNECTED) return;
    // One closed at once, again and again, is no time-out but a server
    // that does not serve long polls: polling it on would go on for ever.
    const bool atOnce = talk_base::TimeMillis() - hangingGetConnectedAt_ < kEmptyPollAtOnceMs;
    // Example: a poll connected at 1000 ms and closed at 1400 ms counts as at once (400 < 1000)
    // and raises the count; one closed at 31000 ms resets it to 0; the fifth at-once close in a
    // row ends the signalling.
    emptyPollsInARow_ = atOnce ? emptyPollsInARow_ + 1 : 0;
    if (emptyPollsInARow_ >= kMaxEmptyPollsInARow) {
      Log(logging::Error,
          "PeerConnectionClient::OnClose() - The server closed " + std::to_string(emptyPollsInARow_) +
              " long polls in a row at once without a response",
          FILLOG);
      EndOnFailure();
      return;
    }
    Log(logging::Warning,
        "PeerConnectionClient::OnClose() - The server closed the long poll without a response; polling again",
        FILLOG);
    PostToSelf(kPollDelayMs, kMsgHangingGet);
    return;
  }
  // Second case: a clean close with part of a response, or on the control socket after its request
  // went out but before the response; what was read is dropped.
  if (error == 0 && !done) {
    done = true;
    Log(logging::Error,
        "PeerConnectionClient::OnClose() - The server ended the connection before its response was complete",
        FILLOG);
    (control ? controlData_ : notificationData_).clear();
    EndOnFailure();
    return;
  }
  // Third case: an error close is a cut-off during sign-in on the control socket, or on a
  // CONNECTED poll without its response; ECONNREFUSED is left to OnClose.
  const bool cutOff = control ? state_ == SIGNING_IN : state_ == CONNECTED && !done;
  if (error != 0 && error != ECONNREFUSED && cutOff) {
    // A sign-in or a long poll cut off (reset, unreachable): no response and
    // no next poll would come.
    done = true;
    Log(logging::Error,
        std::string("PeerConnectionClient::OnClose() - The ") + (control ? "sign-in" : "long poll") +
            " connection ended with error " + std::to_string(error),
        FILLOG);
    EndOnFailure();
    return;
  }
  // Everything else, including refused connections and closes after a complete response, goes to
  // OnClose.
  OnClose(socket, error);
}

void PeerConnectionClient::OnClose(AsyncSocket* socket, int error) {
  Log(logging::Debug, "PeerConnectionClient::OnClose()", FILLOG);
  socket->Close();

  // A close other than a refusal: the poll side does nothing more here, and the control side's
  // send is over, answered or not.
  if (error != ECONNREFUSED) {
    if (socket == hangingGet_.get()) {
      if (state_ == CONNECTED) hangingGet_->Close();
    } else {
      if (state_ == CONNECTED) DisarmRequestTimeout();  // the send has ended, answered or not
      if (observer_) observer_->OnMessageSent(error);
    }
    return;
  }

  if (socket == controlSocket_.get()) {
    if (state_ == SIGNING_OUT || state_ == SIGNING_OUT_WAITING) {
      // The server is gone: there is nobody left to sign out from.
      Log(logging::Warning, "PeerConnectionClient::OnClose() - Connection refused while signing out", FILLOG);
      Close();
      if (observer_) observer_->OnDisconnected();
      return;
    }
    Log(logging::Warning, "PeerConnectionClient::OnClose() - Connection refused, retrying in 2 seconds", FILLOG);
    // kMsgStartSignIn reaches OnMessage's default case, which rebuilds both sockets through
    // StartSignIn; the request timer armed earlier stays pending, and OnRequestTimeout ends a
    // sign-in still under way when it fires.
    PostToSelf(kReconnectDelayMs, kMsgStartSignIn);
  } else {
    Log(logging::Warning, "PeerConnectionClient::OnClose() - socket != controlSocket_.get()", FILLOG);
    // A refused long poll ends the signalling, since no poll would follow.
    EndOnFailure();
  }
}

void PeerConnectionClient::Close() {
  Log(logging::Info, "PeerConnectionClient::Close()", FILLOG);
  // Returns the client to a fresh state: sockets closed but kept, buffers and flags reset, peers
  // and id forgotten, queued messages cleared. It tells the observer nothing, so callers report
  // the end themselves.
  if (controlSocket_) controlSocket_->Close();
  if (hangingGet_) hangingGet_->Close();
  onConnectData_.clear();
  controlData_.clear();
  notificationData_.clear();
  controlOutgoing_.clear();
  hangingGetOutgoing_.clear();
  controlResponseDone_ = true;
  hangingGetResponseDone_ = true;
  emptyPollsInARow_ = 0;
  peers_.clear();
  resolver_.reset();
  state_ = NOT_CONNECTED;
  myId_ = -1;
  if (talk_base::Thread* thread = talk_base::Thread::Current()) {
    // No retry or poll of the closed session may follow.
    thread->Clear(this, kMsgStartSignIn);
    thread->Clear(this, kMsgHangingGet);
    thread->Clear(this, kMsgRequestTimeout);
    thread->Clear(this, kMsgLongPollConnectTimeout);
  }
}

bool PeerConnectionClient::StartLongPoll(const std::string& caller) {
  // Until its response is complete, an end of this connection with an error
  // is a broken long poll (also while it is still connecting).
  hangingGetResponseDone_ = false;
  if (hangingGet_->Connect(serverAddress_) == AsyncSocket::kSocketError) {
    // No descriptor, no local port...: no poll would follow, and messages
    // would stop coming without anyone hearing of it.
    Log(logging::Error,
        caller + " - Could not start the long poll, error " + std::to_string(hangingGet_->GetError()), FILLOG);
    EndOnFailure();
    return false;
  }
  // The connect has kRequestTimeoutMs to succeed; OnHangingGetConnect clears this timer, and
  // OnLongPollConnectTimeout ends the signalling if it fires while still connecting.
  if (talk_base::Thread* thread = talk_base::Thread::Current()) {
    thread->Clear(this, kMsgLongPollConnectTimeout);
    thread->PostDelayed(kRequestTimeoutMs, this, kMsgLongPollConnectTimeout);
  }
  return true;
}

void PeerConnectionClient::OnLongPollConnectTimeout() {
  // A stale timer (after the connection, a sign-out or Close) does nothing.
  if (state_ != CONNECTED || !hangingGet_ || hangingGet_->GetState() != AsyncSocket::CS_CONNECTING) return;
  Log(logging::Error,
      "PeerConnectionClient::OnLongPollConnectTimeout() - The long poll did not connect to the signalling server "
      "within " + std::to_string(kRequestTimeoutMs / 1000) + " s",
      FILLOG);
  EndOnFailure();
}

void PeerConnectionClient::PostToSelf(int delayMs, uint32_t id) {
  talk_base::Thread* thread = talk_base::Thread::Current();
  // Without a kit thread nothing is posted, so the poll or retry never happens; only the log
  // records it.
  if (!thread) {
    Log(logging::Error, "PeerConnectionClient::PostToSelf() - Not called on a kit thread", FILLOG);
    return;
  }
  thread->PostDelayed(delayMs, this, id);
}

void PeerConnectionClient::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case kMsgHangingGet:
      // Only a signed-in client polls; a sign-out may have begun meanwhile.
      if (state_ == CONNECTED && hangingGet_) StartLongPoll("PeerConnectionClient::OnMessage()");
      break;
    case kMsgRequestTimeout:
      OnRequestTimeout();
      break;
    case kMsgLongPollConnectTimeout:
      OnLongPollConnectTimeout();
      break;
    case kMsgConnectToServer: {
      // The payload must be SignallingServerLoginData; any other type is logged and ignored.
      auto* data = dynamic_cast<SignallingServerLoginData*>(msg->pdata.get());
      if (!data) {
        Log(logging::Error, "PeerConnectionClient::OnMessage() - Connect message without login data", FILLOG);
        break;
      }
      const SignallingServerLogin& login = data->data();
      ConnectToSignallingServer(login.host, login.port, login.userId, login.sessionId);
      break;
    }
    default:
      // kMsgStartSignIn and every unknown id start a new sign-in with fresh sockets.
      StartSignIn();
      break;
  }
}

}  // namespace quvo::signalling
