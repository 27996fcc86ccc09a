#pragma once
// Resolves a host name off the calling thread (GLib's resolver runs the
// lookup on its own worker) and reports back on the thread that called Start.
//
// Threads: construct, Start, read the result and destroy on the owner thread
// (the kit thread that calls Start); SignalWorkDone is emitted there.
// Destroying the resolver while a lookup runs cancels it; no signal follows.
#include <memory>

#include "kit/event_signal.h"
#include "kit/socket_address.h"

namespace talk_base {

class AsyncResolver {
 public:
  AsyncResolver();
  ~AsyncResolver();
  AsyncResolver(const AsyncResolver&) = delete;
  AsyncResolver& operator=(const AsyncResolver&) = delete;

  // Looks up the IPv4 addresses of address.hostname(); the port is kept.
  void Start(const SocketAddress& address);
  // 0 after a successful lookup, else a non-zero error.
  int GetError() const { return error_; }
  // The first IPv4 result with the port of the request.
  const SocketAddress& address() const { return result_; }

  EventSignal<AsyncResolver*> SignalWorkDone;

 private:
  struct Lookup;
  void OnDone(int error, const SocketAddress& result);

  std::shared_ptr<Lookup> lookup_;
  SocketAddress result_;
  int error_ = 0;
};

}  // namespace talk_base
