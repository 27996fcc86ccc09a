#pragma once
// A non-blocking TCP socket whose events arrive on its owner kit thread.
//
// Threads: every call and every signal belongs to the owner thread given to
// the constructor; the socket's file descriptor is watched by a GSource in
// that thread's GMainContext. A slot may close or even destroy the socket.
//
// Events follow the kit's model: SignalConnectEvent once a Connect completes;
// SignalReadEvent while data (or the peer's close) waits; SignalWriteEvent
// after a Send that could not take everything; SignalCloseEvent (socket,
// error) when the connection ends by itself: 0 for an orderly close by the
// peer, an errno value otherwise (ECONNREFUSED for a refused connection, also
// when the refusal is known at once). A socket closed with Close() signals
// nothing more. Recv at the peer's end of stream reports EWOULDBLOCK and the
// close event follows after the read event.
#include <memory>

#include "kit/event_signal.h"
#include "kit/socket_address.h"

namespace talk_base {

class Thread;

class AsyncSocket {
 public:
  enum ConnState { CS_CLOSED, CS_CONNECTING, CS_CONNECTED };
  static constexpr int kSocketError = -1;

  // owner: the kit thread whose loop watches the socket (must outlive it).
  // family: AF_INET or AF_INET6; type: SOCK_STREAM. No descriptor is opened
  // before Connect.
  AsyncSocket(Thread* owner, int family, int type);
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  // 0 when the connection is under way (it completes with SignalConnectEvent
  // or SignalCloseEvent), kSocketError when it cannot start (GetError). A
  // closed socket may connect again; it gets a fresh descriptor.
  int Connect(const SocketAddress& address);
  // Bytes taken (possibly fewer than size), or kSocketError; EWOULDBLOCK
  // means "wait for SignalWriteEvent".
  int Send(const void* data, size_t size);
  // Bytes read, or kSocketError (EWOULDBLOCK: nothing more for now).
  int Recv(void* buffer, size_t size);
  int Close();

  ConnState GetState() const { return state_; }
  int GetError() const { return error_; }
  bool IsBlocking() const;
  const SocketAddress& GetRemoteAddress() const { return remote_; }

  EventSignal<AsyncSocket*> SignalConnectEvent;
  EventSignal<AsyncSocket*> SignalReadEvent;
  EventSignal<AsyncSocket*> SignalWriteEvent;
  EventSignal<AsyncSocket*, int> SignalCloseEvent;

 private:
  friend struct SocketWatch;

  void OnIo(unsigned condition);
  // Watches the descriptor for reading, and for writing when asked.
  void SetWatch(bool write);
  void CloseDescriptor();
  // Ends the connection by itself and tells the slots.
  void EndWithError(int error);

  Thread* owner_;
  int family_;
  int type_;
  int fd_ = -1;
  ConnState state_ = CS_CLOSED;
  int error_ = 0;
  // A connect that failed at once is reported through the loop, as when it
  // fails later, so that callers see one path.
  int pendingConnectError_ = 0;
  // Set by Recv during a read event: the peer ended the stream, or reading
  // failed; the close event follows the read event.
  bool sawEnd_ = false;
  int readError_ = 0;
  bool wantWrite_ = false;
  SocketAddress remote_;
  void* source_ = nullptr;  // GSource*
  void* tag_ = nullptr;     // the descriptor's tag in the source
  // Lets event handling notice that a slot destroyed the socket.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talk_base
