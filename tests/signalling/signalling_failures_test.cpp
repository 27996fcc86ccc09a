// The client against servers that fail it: a sign-in or a request left
// unanswered past the time limit, a long poll cut off by a reset; and which
// senders of long-poll messages count as peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kit/fake_clock.h"
#include "signalling/peer_connection_client.h"
#include "tests/signalling/client_test_support.h"
#include "tests/signalling/scripted_server.h"

namespace quvo::signalling {
namespace {

using bm::test::HttpOk;
using bm::test::LoopbackHttpServer;
using bm::test::ScriptedServer;
using testing::ClientUnderTest;
using testing::LogCapture;
using Reply = LoopbackHttpServer::Reply;

bool RequestStartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Sign-ins that get no answer at all: each fails when the time limit is up,
// not a moment before, and nothing of it is left to run.
struct SilentServer {
  const char* name;
  // Sets up the address (and what must exist while the test runs); the port.
  std::function<int(std::shared_ptr<void>* keep)> make;
  const char* logged;
};

std::ostream& operator<<(std::ostream& out, const SilentServer& c) { return out << c.name; }

class SilentServerTest : public ::testing::TestWithParam<SilentServer> {};

TEST_P(SilentServerTest, SignInFailsWhenTheTimeLimitIsUp) {
  const SilentServer& row = GetParam();
  LogCapture log;
  talk_base::ScopedFakeClock clock;
  std::shared_ptr<void> keep;
  int port = row.make(&keep);
  ASSERT_NE(port, 0);
  ClientUnderTest client;
  client.Connect(port, 1, "silent");
  // The attempt is under way (a refused one is being retried).
  ASSERT_TRUE(bm::test::WaitFor([&] { return log.Contains("PeerConnectionClient::ConnectControlSocket()"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  clock.AdvanceTime(PeerConnectionClient::kRequestTimeoutMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(client.events().Count("connection_failure"), 0u);
  EXPECT_EQ(client.State(), PeerConnectionClient::SIGNING_IN);
  clock.AdvanceTime(1);
  ASSERT_TRUE(client.events().WaitFor("connection_failure"));
  EXPECT_TRUE(log.Contains(row.logged));
  EXPECT_TRUE(log.Contains("PeerConnectionClient::OnRequestTimeout() - The sign-in to the signalling server did not "
                           "succeed within 10 s (state SIGNING_IN)"));
  EXPECT_EQ(client.State(), PeerConnectionClient::NOT_CONNECTED);
  EXPECT_EQ(client.events().Count("signed_in"), 0u);
  EXPECT_EQ(client.thread().PendingCount(), 0u);  // no retry left
}

INSTANTIATE_TEST_SUITE_P(
    Table, SilentServerTest,
    ::testing::Values(
        SilentServer{"refused",
                     [](std::shared_ptr<void>*) { return bm::test::FreeTcpPort(); },
                     "PeerConnectionClient::OnClose() - Connection refused, retrying in 2 seconds"},
        SilentServer{"accepts_and_never_answers",
                     [](std::shared_ptr<void>* keep) {
                       auto server = std::make_shared<ScriptedServer>(
                           [](const std::string&) -> std::optional<Reply> { return std::nullopt; });
                       *keep = server;
                       return server->Start() ? server->port() : 0;
                     },
                     "PeerConnectionClient::ConnectControlSocket()"},
        SilentServer{"drops_everything",
                     [](std::shared_ptr<void>* keep) {
                       auto hole = std::make_shared<bm::test::BlackHoleListener>();
                       *keep = hole;
                       return hole->port();
                     },
                     "PeerConnectionClient::ConnectControlSocket()"}),
    [](const auto& info) { return std::string(info.param.name); });

// After the sign-in: a long poll cut off by a reset, and a send the server
// never answers, end the signalling with a failure.
TEST(SignallingResponsesTest, ALongPollCutOffByAResetIsAFailure) {
  LogCapture log;
  ScriptedServer server([](const std::string& request) -> std::optional<Reply> {
    if (RequestStartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[\"2\"]}")}};
    if (RequestStartsWith(request, "POST /get")) return Reply{{}, true, true};
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "reset poll"));
  ASSERT_TRUE(client.events().WaitFor("connection_failure"));
  EXPECT_TRUE(client.events().WaitFor("disconnected"));
  EXPECT_TRUE(log.Contains("PeerConnectionClient::OnClose() - The long poll connection ended with error " +
                           std::to_string(ECONNRESET)));
  EXPECT_EQ(client.State(), PeerConnectionClient::NOT_CONNECTED);
  EXPECT_EQ(client.thread().PendingCount(), 0u);
}

TEST(SignallingRequestsTest, ASendNeverAnsweredFailsWhenTheTimeLimitIsUp) {
  LogCapture log;
  talk_base::ScopedFakeClock clock;
  ScriptedServer server([](const std::string& request) -> std::optional<Reply> {
    if (RequestStartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[\"2\"]}")}};
    return std::nullopt;  // the poll waits, the send is never answered
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "unanswered"));
  // Answered in time: the sign-in's limit is gone (and the long poll's, once
  // it connected).
  ASSERT_TRUE(bm::test::WaitFor([&] { return client.thread().PendingCount() == 0; }));
  ASSERT_TRUE(bm::test::WaitFor([&] { return !client.Busy(); }));
  ASSERT_TRUE(client.Send(2, "{}"));
  ASSERT_TRUE(bm::test::WaitFor([&] { return server.CountRequests("POST /send") == 1; }));
  clock.AdvanceTime(PeerConnectionClient::kRequestTimeoutMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(client.events().Count("connection_failure"), 0u);
  clock.AdvanceTime(1);
  ASSERT_TRUE(client.events().WaitFor("connection_failure"));
  EXPECT_TRUE(log.Contains("PeerConnectionClient::OnRequestTimeout() - The signalling server did not answer a "
                           "request within 10 s (state CONNECTED)"));
  EXPECT_EQ(client.State(), PeerConnectionClient::NOT_CONNECTED);
}

// A server that takes the sign-in and then drops every connection: the long
// poll cannot connect, and that fails the signalling when the limit is up.
TEST(SignallingResponsesTest, ALongPollThatCannotConnectFailsWhenTheTimeLimitIsUp) {
  LogCapture log;
  talk_base::ScopedFakeClock clock;
  int listenFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listenFd, 0), 0);
  ASSERT_EQ(getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int fillerFd = socket(AF_INET, SOCK_STREAM, 0);
  std::thread server([&] {
    int connection = accept(listenFd, nullptr, nullptr);
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // The queue of connections fills before the answer goes out: the long
    // poll that follows it is dropped.
    connect(fillerFd, reinterpret_cast<sockaddr*>(&address), length);
    const std::string answer = HttpOk("{\"ids\":[]}");
    send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(connection);
  });
  ClientUnderTest client;
  const bool signedIn = client.SignIn(ntohs(address.sin_port), 1, "hole");
  server.join();
  ASSERT_TRUE(signedIn);
  ASSERT_TRUE(bm::test::WaitFor([&] { return client.thread().PendingCount() == 1; }));  // the poll's limit
  clock.AdvanceTime(PeerConnectionClient::kRequestTimeoutMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(client.events().Count("connection_failure"), 0u);
  clock.AdvanceTime(1);
  ASSERT_TRUE(client.events().WaitFor("connection_failure"));
  EXPECT_TRUE(log.Contains("PeerConnectionClient::OnLongPollConnectTimeout() - The long poll did not connect to the "
                           "signalling server within 10 s"));
  EXPECT_EQ(client.State(), PeerConnectionClient::NOT_CONNECTED);
  close(fillerFd);
  close(listenFd);
}

// While it exists the process has no descriptor left: a socket cannot be
// made (EMFILE). The soft limit is lowered for it, then restored.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    if (lowered.rlim_cur == RLIM_INFINITY || lowered.rlim_cur > 4096) lowered.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    exhausted_ = errno == EMFILE;
  }
  ~NoDescriptorsLeft() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

// The next long poll's connection cannot even be started (no descriptor
// left): the signalling ends as for a broken long poll, and nothing is left
// to run.
TEST(SignallingResponsesTest, ALongPollThatCannotStartIsAFailure) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime checks memory through a pipe of its own: with no
  // descriptor left it takes every object for an invalid one.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes";
#endif
  LogCapture log;
  talk_base::ScopedFakeClock clock;
  std::atomic<int> polls{0};
  ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (RequestStartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[\"2\"]}")}};
    if (RequestStartsWith(request, "POST /get") && polls++ == 0) {
      return Reply{{HttpOk("{\"id\":\"1\",\"replyid\":\"2\",\"message\":{\"a\":1}}")}};
    }
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "no descriptors"));
  ASSERT_TRUE(client.events().WaitFor("message:2:{\"a\":1}"));
  ASSERT_TRUE(bm::test::WaitFor([&] { return client.thread().PendingCount() == 1; }));  // the next poll
  {
    NoDescriptorsLeft none;
    ASSERT_TRUE(none.exhausted());
    clock.AdvanceTime(PeerConnectionClient::kPollDelayMs);
    ASSERT_TRUE(client.events().WaitFor("connection_failure"));
    EXPECT_TRUE(client.events().WaitFor("disconnected"));
  }
  EXPECT_TRUE(log.Contains("PeerConnectionClient::OnMessage() - Could not start the long poll, error " +
                           std::to_string(EMFILE)));
  EXPECT_EQ(client.State(), PeerConnectionClient::NOT_CONNECTED);
  EXPECT_EQ(client.thread().PendingCount(), 0u);
  EXPECT_EQ(polls.load(), 1);
}

// A server that closes every long poll at once without a byte is broken: a
// few such polls in a row end the signalling, as a broken long poll does.
TEST(SignallingResponsesTest, LongPollsClosedAtOnceWithoutAByteEndTheSignalling) {
  LogCapture log;
  talk_base::ScopedFakeClock clock;
  std::atomic<int> polls{0};
  ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (RequestStartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[]}")}};
    if (RequestStartsWith(request, "POST /get")) {
      ++polls;
      return Reply{{""}, true};  // closed, nothing said
    }
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "slammed"));
  for (int poll = 1; poll < PeerConnectionClient::kMaxEmptyPollsInARow; ++poll) {
    ASSERT_TRUE(bm::test::WaitFor([&] { return polls.load() == poll && client.thread().PendingCount() == 1; }));
    EXPECT_EQ(client.events().Count("connection_failure"), 0u);
    clock.AdvanceTime(PeerConnectionClient::kPollDelayMs);
  }
  ASSERT_TRUE(client.events().WaitFor("connection_failure"));
  EXPECT_TRUE(client.events().WaitFor("disconnected"));
  EXPECT_TRUE(log.Contains("PeerConnectionClient::OnClose() - The server closed " +
                           std::to_string(PeerConnectionClient::kMaxEmptyPollsInARow) +
                           " long polls in a row at once without a response"));
  EXPECT_EQ(client.State(), PeerConnectionClient::NOT_CONNECTED);
  EXPECT_EQ(client.thread().PendingCount(), 0u);
  clock.AdvanceTime(PeerConnectionClient::kPollDelayMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(polls.load(), PeerConnectionClient::kMaxEmptyPollsInARow);
}

// A server that ends a long poll it had nothing for after a wait of its own
// (its time-out) is polled on, however many times in a row.
TEST(SignallingResponsesTest, LongPollsTheServerTimesOutWithoutAByteArePolledOn) {
  LogCapture log;
  talk_base::ScopedFakeClock clock;
  std::atomic<int> polls{0};
  std::atomic<int> released{0};
  ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (RequestStartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[]}")}};
    if (RequestStartsWith(request, "POST /get")) {
      const int poll = ++polls;
      bm::test::WaitFor([&] { return released.load() >= poll; });  // the server's own wait
      return Reply{{""}, true};
    }
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "patient"));
  const int rounds = PeerConnectionClient::kMaxEmptyPollsInARow + 2;
  for (int poll = 1; poll <= rounds; ++poll) {
    ASSERT_TRUE(bm::test::WaitFor([&] { return polls.load() == poll; }));
    clock.AdvanceTime(PeerConnectionClient::kEmptyPollAtOnceMs);
    released = poll;
    ASSERT_TRUE(bm::test::WaitFor([&] { return client.thread().PendingCount() == 1; }));  // the next poll
    clock.AdvanceTime(PeerConnectionClient::kPollDelayMs);
  }
  ASSERT_TRUE(bm::test::WaitFor([&] { return polls.load() == rounds + 1; }));
  EXPECT_EQ(client.events().Count("connection_failure"), 0u);
  EXPECT_EQ(client.events().Count("disconnected"), 0u);
  EXPECT_EQ(client.State(), PeerConnectionClient::CONNECTED);
  released = rounds + 100;
}

// A sign-out the server never answers ends the signalling too, without a
// failure: the sign-out asked for the end.
TEST(SignallingRequestsTest, ASignOutNeverAnsweredEndsWithoutAFailure) {
  talk_base::ScopedFakeClock clock;
  ScriptedServer server([](const std::string& request) -> std::optional<Reply> {
    if (RequestStartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[]}")}};
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "no goodbye"));
  ASSERT_TRUE(bm::test::WaitFor([&] { return !client.Busy(); }));
  client.Do([](PeerConnectionClient& c) { c.SignOut(); });
  ASSERT_TRUE(bm::test::WaitFor([&] { return server.CountRequests("GET /sign_out") == 1; }));
  clock.AdvanceTime(PeerConnectionClient::kRequestTimeoutMs);
  ASSERT_TRUE(client.events().WaitFor("disconnected"));
  EXPECT_EQ(client.events().Count("connection_failure"), 0u);
  EXPECT_EQ(client.State(), PeerConnectionClient::NOT_CONNECTED);
}


// The peer list holds what the server announced: the sign-in list, and a
// later peer once it joined with an offer. Any other sender's message is
// passed on, but the sender is no peer.
TEST(SignallingResponsesTest, OnlyTheSignInListAndPeersJoiningWithAnOfferArePeers) {
  const std::vector<std::string> polls = {
      "{\"id\":\"1\",\"replyid\":\"9\",\"message\":{\"candidate\":\"c\",\"sdpMLineIndex\":0,\"sdpMid\":\"0\"}}",
      "{\"id\":\"1\",\"replyid\":\"9\",\"message\":{\"type\":\"answer\",\"sdp\":\"v=0\"}}",
      "{\"id\":\"1\",\"replyid\":\"10\",\"message\":{\n   \"sdp\" : \"v=0\",\n   \"type\" : \"offer\"\n}}",
      "{\"id\":\"1\",\"replyid\":\"11\",\"message\":{\"type\":\"offerx\",\"sdp\":\"v=0\"}}",
  };
  std::atomic<size_t> served{0};
  ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (RequestStartsWith(request, "GET /connect")) return Reply{{HttpOk("{\"ids\":[\"1\",\"2\"]}")}};
    if (RequestStartsWith(request, "POST /get") && served < polls.size()) return Reply{{HttpOk(polls[served++])}};
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());
  ClientUnderTest client;
  ASSERT_TRUE(client.SignIn(server.port(), 1, "announced"));
  ASSERT_TRUE(bm::test::WaitFor([&] { return served.load() == polls.size(); }));
  ASSERT_TRUE(bm::test::WaitFor([&] {
    size_t messages = 0;
    for (const auto& event : client.events().Events()) messages += RequestStartsWith(event, "message:");
    return messages == polls.size();
  }));
  std::vector<int> ids;
  for (const auto& [id, note] : client.Peers()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<int>{2, 10}));
}

}  // namespace
}  // namespace quvo::signalling
