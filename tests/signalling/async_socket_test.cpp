// The kit's non-blocking socket and resolver on a kit thread's GLib loop.
#include "kit/async_socket.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "kit/async_resolver.h"
#include "kit/thread.h"
#include "tests/signalling/client_test_support.h"
#include "tests/support/test_support.h"

namespace talk_base {
namespace {

using quvo::signalling::testing::RunOn;

// A listening socket on 127.0.0.1 served by a plain thread.
class Listener {
 public:
  // Binds to port 0 on loopback, so the kernel picks a free port, which getsockname then reads
  // back for port().
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    socklen_t length = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  // The worker is joined before fd_ is closed, since it may still be waiting in accept on it.
  ~Listener() {
    if (worker_.joinable()) worker_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // On a thread: accept one connection and hand it to fn, then close it.
  void Serve(std::function<void(int)> fn) {
    // fn is copied into the worker; closing the accepted connection after fn returns is what the
    // client sees as the peer's orderly close.
    worker_ = std::thread([this, fn] {
      int connection = ::accept(fd_, nullptr, nullptr);
      // If accept fails, fn is never called.
      if (connection < 0) return;
      fn(connection);
      ::close(connection);
    });
  }
  // Valid only after Serve; the destructor then finds nothing left to join.
  void Join() { worker_.join(); }

 private:
  int fd_;
  int port_;
  std::thread worker_;
};

// Records a socket's events on its thread.
struct SocketEvents {
  std::mutex mutex;
  std::vector<std::string> events;
  std::string received;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  // Works on a copy taken under the lock, so the test thread can call it while events are still
  // being added.
  bool Has(const std::string& e) {
    for (const auto& x : Get()) {
      if (x == e) return true;
    }
    return false;
  }
  void Watch(AsyncSocket* socket) {
    socket->SignalConnectEvent.connect([this](AsyncSocket*) { Add("connect"); });
    socket->SignalWriteEvent.connect([this](AsyncSocket*) { Add("write"); });
    // The close error is part of the text, so an orderly close shows as "close:0" and a refusal as
    // "close:" followed by ECONNREFUSED.
    socket->SignalCloseEvent.connect([this](AsyncSocket*, int error) { Add("close:" + std::to_string(error)); });
    // Each read event drains Recv until it returns 0 or less, appending under the same mutex the
    // test uses to read received, and records one "read" however many bytes came.
    socket->SignalReadEvent.connect([this](AsyncSocket* s) {
      char buffer[4096];
      int n;
      while ((n = s->Recv(buffer, sizeof(buffer))) > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        received.append(buffer, n);
      }
      Add("read");
    });
  }
};

class AsyncSocketTest : public ::testing::Test {
 protected:
  // Each test gets a fresh kit thread; if it fails to start, the test stops.
  void SetUp() override { ASSERT_TRUE(thread_.Start()); }
  void TearDown() override {
    // The socket is destroyed on its own thread before that thread stops.
    DropSocket();
    thread_.Stop();
  }
  // Before the recorder of its events goes.
  void DropSocket() {
    RunOn(thread_, [this] { socket_.reset(); });
  }
  void MakeSocket(SocketEvents* events) {
    RunOn(thread_, [&] {
      // Created on the thread it reports on, with Watch connected before any connect is started.
      socket_ = std::make_unique<AsyncSocket>(&thread_, AF_INET, SOCK_STREAM);
      events->Watch(socket_.get());
    });
  }
  int Connect(int port) {
    int result = 0;
    // A non-blocking connect returns 0 once started; success or failure arrives later as a connect
    // or close event.
    RunOn(thread_, [&] { result = socket_->Connect(SocketAddress("127.0.0.1", port)); });
    return result;
  }
  Thread thread_;
  std::unique_ptr<AsyncSocket> socket_;
};

TEST_F(AsyncSocketTest, ConnectsExchangesBytesAndSeesThePeersClose) {
  Listener listener;
  listener.Serve([](int fd) {
    char buffer[5];
    // MSG_WAITALL makes the server wait for all five bytes, so its reply follows the whole of the
    // client's Send.
    ASSERT_EQ(::recv(fd, buffer, 5, MSG_WAITALL), 5);
    ASSERT_EQ(std::string(buffer, 5), "hello");
    ::send(fd, "world", 5, MSG_NOSIGNAL);
  });
  SocketEvents events;
  MakeSocket(&events);
  EXPECT_EQ(Connect(listener.port()), 0);
  ASSERT_TRUE(bm::test::WaitFor([&] { return events.Has("connect"); }));
  RunOn(thread_, [&] {
    EXPECT_EQ(socket_->GetState(), AsyncSocket::CS_CONNECTED);
    EXPECT_EQ(socket_->Send("hello", 5), 5);
  });
  // The listener closes right after sending, so close:0 comes after the read event has drained
  // "world".
  ASSERT_TRUE(bm::test::WaitFor([&] { return events.Has("close:0"); }));
  // Joined so that the assertions inside the server's lambda have finished.
  listener.Join();
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.received, "world");
  }
  auto list = events.Get();
  // connect must come first and close last, with any reads in between.
  EXPECT_EQ(list.front(), "connect");
  EXPECT_EQ(list.back(), "close:0");
  RunOn(thread_, [&] { EXPECT_EQ(socket_->GetState(), AsyncSocket::CS_CLOSED); });
  DropSocket();
}

TEST_F(AsyncSocketTest, RefusedConnectionArrivesAsACloseEvent) {
  SocketEvents events;
  MakeSocket(&events);
  // The test expects no listener on this port, so the connect is refused.
  int port = bm::test::FreeTcpPort();
  // Even a refused connect returns 0 at first; the refusal comes later as a close event carrying
  // ECONNREFUSED.
  EXPECT_EQ(Connect(port), 0);
  ASSERT_TRUE(bm::test::WaitFor([&] { return events.Has("close:" + std::to_string(ECONNREFUSED)); }));
  EXPECT_FALSE(events.Has("connect"));
  // The same socket may try again.
  Listener listener;
  // An empty handler is enough: accepting the connection lets the connect event fire.
  listener.Serve([](int) {});
  EXPECT_EQ(Connect(listener.port()), 0);
  ASSERT_TRUE(bm::test::WaitFor([&] { return events.Has("connect"); }));
  DropSocket();
}

TEST_F(AsyncSocketTest, ConnectWithoutAnAddressFailsAtOnce) {
  SocketEvents events;
  MakeSocket(&events);
  int result = 0, error = 0;
  RunOn(thread_, [&] {
    // The address carries only a name and no IP, so Connect fails at once with kSocketError and
    // sets a non-zero error.
    result = socket_->Connect(SocketAddress("not resolved", 80));
    error = socket_->GetError();
  });
  EXPECT_EQ(result, AsyncSocket::kSocketError);
  EXPECT_NE(error, 0);
  DropSocket();
}

TEST_F(AsyncSocketTest, ASocketClosedOrDestroyedInItsOwnEventSignalsNothingMore) {
  // One round closes the socket from inside its own read event, the other destroys it there.
  for (bool destroy : {false, true}) {
    Listener listener;
    listener.Serve([](int fd) { ::send(fd, "data", 4, MSG_NOSIGNAL); });
    SocketEvents events;
    MakeSocket(&events);
    RunOn(thread_, [&] {
      // Runs on the socket's thread during its read event; with destroy set, the socket_ pointer
      // itself is reset from inside the signal.
      socket_->SignalReadEvent.connect([&, destroy](AsyncSocket* s) {
        if (destroy) {
          socket_.reset();
        } else {
          s->Close();
        }
      });
    });
    EXPECT_EQ(Connect(listener.port()), 0);
    ASSERT_TRUE(bm::test::WaitFor([&] { return events.Has("read"); }));
    listener.Join();
    // An empty task gives the socket's thread one more turn, so a close event still queued would
    // be recorded before the check.
    RunOn(thread_, [] {});
    EXPECT_FALSE(events.Has("close:0"));
    // In the destroy round, socket_ is already empty here.
    DropSocket();
  }
}

TEST_F(AsyncSocketTest, ALargeSendContinuesOnWriteEvents) {
  // With the reader not yet reading, 32 MiB leaves Send unable to take it all once the socket
  // buffers fill.
  constexpr size_t kBytes = 32 * 1024 * 1024;
  std::atomic<size_t> got{0};
  std::atomic<bool> drain{false};
  Listener listener;
  listener.Serve([&](int fd) {
    // Reads only once the sender has filled what the kernel would take.
    bm::test::WaitFor([&] { return drain.load(); });
    char buffer[65536];
    ssize_t n;
    while (got < kBytes && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) got += static_cast<size_t>(n);
  });
  SocketEvents events;
  MakeSocket(&events);
  std::string payload(kBytes, 'z');
  std::atomic<size_t> sent{0};
  // pump sends until Send refuses; a refusal must be a would-block, after which the next write
  // event resumes from sent.
  std::function<void(AsyncSocket*)> pump = [&](AsyncSocket* s) {
    while (sent < payload.size()) {
      // sent is atomic because the test thread polls it while the socket's thread advances it.
      int n = s->Send(payload.data() + sent.load(), payload.size() - sent.load());
      if (n <= 0) {
        EXPECT_TRUE(s->IsBlocking());
        return;
      }
      sent += static_cast<size_t>(n);
    }
  };
  RunOn(thread_, [&] {
    // The first pump runs on the connect event, later ones on write events.
    socket_->SignalConnectEvent.connect(pump);
    socket_->SignalWriteEvent.connect(pump);
  });
  EXPECT_EQ(Connect(listener.port()), 0);
  ASSERT_TRUE(bm::test::WaitFor([&] { return sent.load() > 0; }));
  // Some bytes, but not all, went out before the reader starts, which shows Send stopped on a full
  // buffer.
  EXPECT_LT(sent.load(), kBytes);
  drain = true;
  // Once drain is set, only write events can have moved the rest.
  ASSERT_TRUE(bm::test::WaitFor([&] { return got.load() == kBytes; }));
  listener.Join();
  EXPECT_TRUE(events.Has("write"));  // the first Send could not take it all
  DropSocket();
}

// A resolver that fails every lookup that GLib does not answer itself.
struct FailingResolver {
  // GResolver must be the first member so that GObject can treat the struct as its parent.
  GResolver parent;
};
struct FailingResolverClass {
  GResolverClass parent_class;
};
// Generates failing_resolver_get_type, which expects the class_init and init functions below.
G_DEFINE_TYPE(FailingResolver, failing_resolver, G_TYPE_RESOLVER)

void FailingLookupAsync(GResolver* resolver, const gchar*, GResolverNameLookupFlags, GCancellable* cancellable,
                        GAsyncReadyCallback callback, gpointer data) {
  // The task is given a not-found error at once; GTask delivers it to callback, and the unref
  // drops only this function's own reference.
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  g_task_return_new_error(task, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "no such host in this test");
  g_object_unref(task);
}
void FailingPlainLookupAsync(GResolver* resolver, const gchar* host, GCancellable* cancellable,
                             GAsyncReadyCallback callback, gpointer data) {
  FailingLookupAsync(resolver, host, G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, cancellable, callback, data);
}
GList* FailingLookupFinish(GResolver*, GAsyncResult* result, GError** error) {
  // With an error in the task, this returns NULL and moves the error into *error.
  return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}
void failing_resolver_class_init(FailingResolverClass* klass) {
  GResolverClass* resolver = G_RESOLVER_CLASS(klass);
  // Both the plain and the with-flags lookups are replaced, so either entry point GResolver uses
  // fails.
  resolver->lookup_by_name_async = FailingPlainLookupAsync;
  resolver->lookup_by_name_finish = FailingLookupFinish;
  resolver->lookup_by_name_with_flags_async = FailingLookupAsync;
  resolver->lookup_by_name_with_flags_finish = FailingLookupFinish;
}
void failing_resolver_init(FailingResolver*) {}

// Installs the failing resolver as GLib's default while it exists.
class ScopedFailingResolver {
 public:
  // g_resolver_get_default returns a reference of its own, kept in previous_ until the destructor
  // restores and releases it.
  ScopedFailingResolver() : previous_(g_resolver_get_default()) {
    GResolver* failing = G_RESOLVER(g_object_new(failing_resolver_get_type(), nullptr));
    g_resolver_set_default(failing);
    // g_resolver_set_default takes its own reference, so this one can be dropped.
    g_object_unref(failing);
  }
  ~ScopedFailingResolver() {
    g_resolver_set_default(previous_);
    g_object_unref(previous_);
  }

 private:
  GResolver* previous_;
};

TEST(AsyncResolverTest, ResolvesLocalhostToIpv4AndKeepsThePort) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  std::unique_ptr<AsyncResolver> resolver;
  std::atomic<bool> done{false};
  RunOn(thread, [&] {
    resolver = std::make_unique<AsyncResolver>();
    resolver->SignalWorkDone.connect([&](AsyncResolver*) {
      // The work-done signal must arrive on the thread that started the lookup.
      EXPECT_TRUE(thread.IsCurrent());
      done = true;
    });
    resolver->Start(SocketAddress("localhost", 4321));
  });
  ASSERT_TRUE(bm::test::WaitFor([&] { return done.load(); }));
  RunOn(thread, [&] {
    EXPECT_EQ(resolver->GetError(), 0);
    EXPECT_EQ(resolver->address().family(), AF_INET);
    // The resolved IPv4 address keeps the port given to Start, with the host name kept beside it.
    EXPECT_EQ(resolver->address().ToString(), "127.0.0.1:4321");
    EXPECT_EQ(resolver->address().hostname(), "localhost");
    // The resolver is destroyed on its own thread.
    resolver.reset();
  });
  thread.Stop();
}

TEST(AsyncResolverTest, AFailedLookupReportsAnError) {
  ScopedFailingResolver failing;
  Thread thread;
  ASSERT_TRUE(thread.Start());
  std::unique_ptr<AsyncResolver> resolver;
  // GetError's value doubles as the completion flag, since a failed lookup must report non-zero.
  std::atomic<int> error{0};
  RunOn(thread, [&] {
    resolver = std::make_unique<AsyncResolver>();
    resolver->SignalWorkDone.connect([&](AsyncResolver* r) { error = r->GetError(); });
    // The failing resolver makes this lookup fail whatever the name.
    resolver->Start(SocketAddress("signalling.test", 80));
  });
  ASSERT_TRUE(bm::test::WaitFor([&] { return error.load() != 0; }));
  RunOn(thread, [&] { resolver.reset(); });
  thread.Stop();
}

TEST(AsyncResolverTest, ClientReportsAConnectionFailureWhenTheNameDoesNotResolve) {
  ScopedFailingResolver failing;
  quvo::signalling::testing::ClientUnderTest client;
  // The host is a name, so the client must resolve it; the failing resolver turns that into a
  // connection failure.
  client.Connect(5000, 1, "k", "signalling.test");
  ASSERT_TRUE(client.events().WaitFor("connection_failure"));
  EXPECT_EQ(client.State(), quvo::signalling::PeerConnectionClient::NOT_CONNECTED);
}

}  // namespace
}  // namespace talk_base
