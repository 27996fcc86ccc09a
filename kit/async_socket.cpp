/*
 * Wraps a non-blocking stream socket whose readiness is delivered through a custom GSource in the
 * owner thread's context. Connect opens the descriptor, starts the connection and attaches the
 * watch. SocketWatch::Dispatch passes each readiness set to OnIo. OnIo completes a pending connect
 * from SO_ERROR and turns the write watch into a single SignalWriteEvent. It then raises
 * SignalReadEvent and afterwards ends the connection if Recv saw the peer's end or an error. Recv
 * records these in sawEnd_ and readError_. After every signal OnIo checks alive_ and the state,
 * because a slot may close or destroy the socket.
 */
#include "kit/async_socket.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kit/thread.h"

namespace talk_base {

// The GSource that watches one socket's descriptor in its owner's context.
struct SocketWatch {
  GSource base;
  AsyncSocket* socket;

  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* watch = reinterpret_cast<SocketWatch*>(source);
    AsyncSocket* socket = watch->socket;
    // tag_ names this socket's descriptor within the source; revents is the set of conditions that
    // were ready.
    GIOCondition revents = g_source_query_unix_fd(source, socket->tag_);
    // The socket may close or be destroyed in here; GLib keeps the source
    // alive for the rest of this dispatch.
    socket->OnIo(revents);
    // The source stays attached across events; only CloseDescriptor removes it.
    return G_SOURCE_CONTINUE;
  }
};

namespace {

// Only dispatch is supplied; the unix fd added to the source gives GLib the readiness on its own.
GSourceFuncs g_watchFuncs = {nullptr, nullptr, &SocketWatch::Dispatch, nullptr, nullptr, nullptr};

bool IsWouldBlock(int error) { return error == EWOULDBLOCK || error == EAGAIN || error == EINPROGRESS; }

// Errors of connect() that mean "the peer is not there": reported as a close
// event like a refusal that arrives later.
bool IsConnectFailure(int error) {
  return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH || error == ETIMEDOUT ||
         error == ECONNRESET || error == ECONNABORTED;
}

}  // namespace

AsyncSocket::AsyncSocket(Thread* owner, int family, int type) : owner_(owner), family_(family), type_(type) {}

AsyncSocket::~AsyncSocket() {
  *alive_ = false;
  CloseDescriptor();
}

bool AsyncSocket::IsBlocking() const { return IsWouldBlock(error_); }

int AsyncSocket::Connect(const SocketAddress& address) {
  // A connected or connecting socket must be closed first, so this returns EALREADY in both
  // states.
  if (state_ != CS_CLOSED) {
    error_ = EALREADY;
    return kSocketError;
  }
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!address.ToSockAddr(&storage, &length)) {
    error_ = EADDRNOTAVAIL;
    return kSocketError;
  }
  // The family comes from the resolved address, not from family_.
  int fd = ::socket(storage.ss_family, type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = errno;
    return kSocketError;
  }
  if (type_ == SOCK_STREAM) {
    // Requests are small and written at once; do not hold them back.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  fd_ = fd;
  remote_ = address;
  error_ = 0;
  pendingConnectError_ = 0;
  sawEnd_ = false;
  readError_ = 0;
  wantWrite_ = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    int error = errno;
    // The error is kept and state still becomes CS_CONNECTING, so OnIo reports it through
    // EndWithError as a close event on the loop.
    if (IsConnectFailure(error)) {
      pendingConnectError_ = error;
    } else if (!IsWouldBlock(error)) {
      CloseDescriptor();
      error_ = error;
      return kSocketError;
    }
  }
  state_ = CS_CONNECTING;
  // Connect completion shows as writability, so the write watch is on from the start.
  SetWatch(true);
  return 0;
}

int AsyncSocket::Send(const void* data, size_t size) {
  if (state_ != CS_CONNECTED) {
    error_ = ENOTCONN;
    return kSocketError;
  }
  // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
  ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
  if (sent < 0) {
    error_ = errno;
    if (IsWouldBlock(error_)) SetWatch(true);
    return kSocketError;
  }
  // A short send (for example 600 of 1000 bytes) turns the write watch on, so SignalWriteEvent
  // follows when space frees.
  if (static_cast<size_t>(sent) < size) SetWatch(true);
  return static_cast<int>(sent);
}

int AsyncSocket::Recv(void* buffer, size_t size) {
  if (state_ != CS_CONNECTED) {
    error_ = ENOTCONN;
    return kSocketError;
  }
  ssize_t received = ::recv(fd_, buffer, size, 0);
  if (received > 0) return static_cast<int>(received);
  // A zero-size read also returns 0, so only a read asking for bytes counts as the peer's end.
  if (received == 0 && size > 0) {
    // The peer ended the stream: report "nothing now"; the close event
    // follows this read event.
    sawEnd_ = true;
    error_ = EWOULDBLOCK;
    return kSocketError;
  }
  if (received == 0) return 0;
  error_ = errno;
  // A real failure is kept for OnIo, which ends the connection after the read event.
  if (!IsWouldBlock(error_)) readError_ = error_;
  return kSocketError;
}

int AsyncSocket::Close() {
  CloseDescriptor();
  return 0;
}

void AsyncSocket::CloseDescriptor() {
  if (source_) {
    // Destroy detaches the source from its context and unref drops this object's reference. During
    // a dispatch, GLib holds its own reference.
    g_source_destroy(static_cast<GSource*>(source_));
    g_source_unref(static_cast<GSource*>(source_));
    source_ = nullptr;
    tag_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // In CS_CLOSED, OnIo ignores any event, so Close() is followed by no signal.
  state_ = CS_CLOSED;
  wantWrite_ = false;
}

void AsyncSocket::SetWatch(bool write) {
  wantWrite_ = write;
  // Error and hangup are always watched. G_IO_OUT is added only on request, because a connected
  // socket is nearly always writable and would wake the loop constantly.
  auto events = static_cast<GIOCondition>(G_IO_IN | G_IO_PRI | G_IO_ERR | G_IO_HUP | (write ? G_IO_OUT : 0));
  if (!source_) {
    GSource* source = g_source_new(&g_watchFuncs, sizeof(SocketWatch));
    reinterpret_cast<SocketWatch*>(source)->socket = this;
    // A new source is made for each descriptor, since CloseDescriptor destroys the old one.
    tag_ = g_source_add_unix_fd(source, fd_, events);
    g_source_attach(source, owner_ ? owner_->context() : nullptr);
    source_ = source;
  } else {
    // Only the condition mask changes on an existing source.
    g_source_modify_unix_fd(static_cast<GSource*>(source_), tag_, events);
  }
}

void AsyncSocket::EndWithError(int error) {
  // Closing comes before the signal, so slots see CS_CLOSED and may Connect again.
  CloseDescriptor();
  error_ = error;
  SignalCloseEvent(this, error);
}

void AsyncSocket::OnIo(unsigned condition) {
  // The destructor clears alive_ and frees the shared bool, so the weak copy expires. After each
  // signal, nothing is touched once it has.
  std::weak_ptr<bool> alive = alive_;
  auto gone = [&] { return alive.expired(); };

  if (state_ == CS_CONNECTING) {
    // Readiness to read alone does not settle a pending connect.
    if (!(condition & (G_IO_OUT | G_IO_ERR | G_IO_HUP))) return;
    int error = pendingConnectError_;
    if (error == 0) {
      socklen_t length = sizeof(error);
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      // Hangup or error with SO_ERROR 0 still counts as a refused connection.
      if (error == 0 && (condition & (G_IO_ERR | G_IO_HUP))) error = ECONNREFUSED;
    }
    if (error != 0) {
      EndWithError(error);
      return;
    }
    state_ = CS_CONNECTED;
    SetWatch(false);
    SignalConnectEvent(this);
    return;
  }
  if (state_ != CS_CONNECTED) return;

  // The write watch is turned off before the signal, so a Send in the slot that is short again can
  // switch it back on.
  if ((condition & G_IO_OUT) && wantWrite_) {
    SetWatch(false);
    SignalWriteEvent(this);
    if (gone() || state_ != CS_CONNECTED) return;
  }
  if (!(condition & (G_IO_IN | G_IO_PRI | G_IO_ERR | G_IO_HUP))) return;

  // Cleared so that only this event's Recv calls decide whether the connection ends.
  sawEnd_ = false;
  readError_ = 0;
  SignalReadEvent(this);
  if (gone() || state_ != CS_CONNECTED) return;

  // A peek with MSG_PEEK leaves any waiting data for the next read event.
  if (!sawEnd_ && readError_ == 0 && (condition & (G_IO_ERR | G_IO_HUP))) {
    // The handler did not reach the end itself: look, without taking data.
    char byte;
    ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) {
      sawEnd_ = true;
    } else if (peeked < 0 && !IsWouldBlock(errno)) {
      readError_ = errno;
    }
  }
  // The end of stream with no read error gives a close event with error 0, which is an orderly
  // close.
  if (sawEnd_ || readError_ != 0) EndWithError(readError_);
}

}  // namespace talk_base
