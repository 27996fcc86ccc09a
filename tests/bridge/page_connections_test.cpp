// Several connections on the page's protocol at once: only the page that
// logged in (or the last page) ends the session when it closes, a reply goes
// to the connection that asked while notifications go to every page, a page
// may wait before it logs in, and neither a crowd of connections nor one of
// handshakes that never finish can keep a new page out.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/descriptors.h"
#include "server_fixture.h"

namespace quvo::bridge {
namespace {

const char kNewSong[] = "{\"type\":\"protocol\",\"code\":\"BTNWIN\",\"message\":{\"songId\":4}}";
const char kExistingSong[] = "{\"type\":\"protocol\",\"code\":\"BTEXIN\",\"message\":{\"songId\":1,\"tracks\":[]}}";
const char kRecord[] = "{\"type\":\"protocol\",\"code\":\"BTDORE\",\"message\":{}}";

bool HasCode(const std::string& message, const std::string& code) {
  return message.find("\"code\":\"" + code + "\"") != std::string::npos;
}

// Every message up to and including the first one equal to last.
std::vector<std::string> ReceiveUntil(WsClient& client, const std::string& last) {
  std::vector<std::string> got;
  while (auto message = client.Receive(10s)) {
    got.push_back(*message);
    if (*message == last) return got;
  }
  ADD_FAILURE() << "'" << last << "' never arrived after " << got.size() << " messages";
  return got;
}

size_t CountCode(const std::vector<std::string>& messages, const std::string& code) {
  size_t n = 0;
  for (const auto& m : messages) n += HasCode(m, code);
  return n;
}

// A local process's crowd of TCP connections to the bridge that never finish
// their handshake: every other one sends half a request line, the rest send
// nothing. Each one the bridge closes is opened again at once. Its own
// thread, from construction to destruction.
class UnfinishedCrowd {
 public:
  UnfinishedCrowd(int port, size_t size) : thread_([this, port, size] { Run(port, size); }) {}
  ~UnfinishedCrowd() {
    stop_ = true;
    thread_.join();
  }
  UnfinishedCrowd(const UnfinishedCrowd&) = delete;
  UnfinishedCrowd& operator=(const UnfinishedCrowd&) = delete;

  bool WaitUntilOpen() { return WaitFor([this] { return open_.load(); }, 10s); }
  size_t reopened() const { return reopened_.load(); }

 private:
  static int Open(int port, size_t index) {
    int fd = bm::test::ConnectAddress("127.0.0.1", port);
    if (fd >= 0 && index % 2 == 1) ::send(fd, "GET / HT", 8, MSG_NOSIGNAL);
    return fd;
  }

  void Run(int port, size_t size) {
    std::vector<pollfd> fds(size);
    for (size_t i = 0; i < size; ++i) fds[i] = {Open(port, i), POLLIN, 0};
    open_ = true;
    while (!stop_) {
      ::poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < size; ++i) {
        if (fds[i].fd >= 0 && !fds[i].revents) continue;
        char buffer[512];
        if (fds[i].fd >= 0 && ::recv(fds[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) continue;
        if (fds[i].fd >= 0) {
          ::close(fds[i].fd);
          ++reopened_;
        }
        fds[i].fd = Open(port, i);
        fds[i].revents = 0;
      }
    }
    for (const pollfd& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{false};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;  // last: it uses the members above from its start
};

class PageConnectionsTest : public ServerTest {
 protected:
  PageConnectionsTest() {
    // The session controller answers a record request it cannot serve with a
    // log record of the code BTERES, from inside the call.
    observer_.onCall = [](const std::string& call) {
      if (call == "OnRecordTrack()") quvo::logging::Log(quvo::logging::Info, "Recording refused", BTERES);
    };
  }
};

TEST_F(PageConnectionsTest, ClosingAnotherConnectionKeepsThePagesSession) {
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  Login(page);
  // A connection that sends nothing and one that sends a command both close.
  for (bool speaks : {false, true}) {
    WsClient other;
    ASSERT_TRUE(other.Connect(port_, "quvo-protocol"));
    if (speaks) {
      ASSERT_TRUE(other.SendText("CPANEL"));
      ASSERT_TRUE(observer_.WaitForCall("OnShowDriverControlPanel()"));
    }
    other.Close();
  }
  Barrier(page, 1);
  std::this_thread::sleep_for(300ms);  // several service passes after the closes
  Barrier(page, 2);
  EXPECT_EQ(observer_.Count("OnLeaveSession()"), 0u);
  EXPECT_TRUE(bridge_.IsInSession());
  EXPECT_TRUE(bridge_.IsLoginDelivered());
  // The page is still answered.
  ASSERT_TRUE(page.SendText(kNewSong));
  EXPECT_TRUE(ReceiveMatching(page, [](const std::string& m) { return HasCode(m, "BTISRD"); }));

  // The page that logged in closes while another connection stays: the
  // session ends and the login is cleared.
  WsClient listener;
  ASSERT_TRUE(listener.Connect(port_, "quvo-protocol", kAllowedOrigin));
  ASSERT_TRUE(listener.SendText("TERMIN"));
  page.Close();
  ASSERT_TRUE(observer_.WaitForCall("OnLeaveSession()"));
  EXPECT_FALSE(bridge_.IsInSession());
  EXPECT_FALSE(bridge_.IsLoginDelivered());
  EXPECT_EQ(bridge_.login().userId, -1);

  // The last page closing without a login leaves nothing more.
  listener.Close();
  WsClient next;
  ASSERT_TRUE(next.Connect(port_, "quvo-protocol", kAllowedOrigin));
  Barrier(next, 3);
  EXPECT_EQ(observer_.Count("OnLeaveSession()"), 1u);
}

TEST_F(PageConnectionsTest, LastPageClosingEndsASessionWhosePageIsUnknown) {
  // The login arrives on no connection (as a direct call on the bridge's
  // thread would); then only the last page's close ends the session.
  WsClient a, b;
  ASSERT_TRUE(a.Connect(port_, "quvo-protocol", kAllowedOrigin));
  ASSERT_TRUE(b.Connect(port_, "quvo-protocol", kAllowedOrigin));
  struct Reader : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override {
      for (const auto& command : kLogin) bridge->ReadQuvoMessage(command);
    }
    WebSocketInterface* bridge = nullptr;
  } reader;
  reader.bridge = &bridge_;
  thread_.Send(&reader);
  ASSERT_TRUE(observer_.WaitForCall("OnStartSession(0)"));
  a.Close();
  Barrier(b, 1);
  std::this_thread::sleep_for(300ms);
  Barrier(b, 2);
  EXPECT_EQ(observer_.Count("OnLeaveSession()"), 0u);
  b.Close();
  ASSERT_TRUE(observer_.WaitForCall("OnLeaveSession()"));
  EXPECT_FALSE(bridge_.IsInSession());
}

TEST_F(PageConnectionsTest, ReplyReachesOnlyTheConnectionThatAsked) {
  WsClient a, b;
  ASSERT_TRUE(a.Connect(port_, "quvo-protocol", kAllowedOrigin));
  ASSERT_TRUE(b.Connect(port_, "quvo-protocol", kAllowedOrigin));
  quvo::logging::SetLogObserver(&bridge_);

  for (int i = 0; i < 50; ++i) ASSERT_TRUE(b.SendText(kNewSong));
  ASSERT_TRUE(b.SendText(kRecord));
  ASSERT_TRUE(a.SendText(kExistingSong));
  ASSERT_TRUE(observer_.WaitForCall("OnRecordTrack()"));
  ASSERT_TRUE(observer_.WaitForCall("OnAddBackingTracks(1,[])"));
  // A notification after the replies goes to both pages.
  bridge_.SendPeerConnected(3);

  std::vector<std::string> onA = ReceiveUntil(a, "CONNUP:3");
  std::vector<std::string> onB = ReceiveUntil(b, "CONNUP:3");
  EXPECT_EQ(CountCode(onB, "BTISRD"), 50u);
  EXPECT_EQ(CountCode(onB, "BTERES"), 1u);
  EXPECT_EQ(CountCode(onB, "BTISDW"), 0u);
  EXPECT_EQ(CountCode(onA, "BTISRD"), 0u);
  EXPECT_EQ(CountCode(onA, "BTERES"), 0u);
  EXPECT_EQ(CountCode(onA, "BTISDW"), 1u);
  EXPECT_NE(std::find(onB.begin(), onB.end(),
                      "{\"code\":\"BTERES\",\"message\":\"Recording refused\",\"type\":\"info\"}\n"),
            onB.end());

  // Log records and notifications from other threads reach every page.
  std::thread([] { quvo::logging::Log(quvo::logging::Warning, "from elsewhere", SOCNCN); }).join();
  std::thread([this] { bridge_.SendPeerDisconnected(3); }).join();
  for (WsClient* client : {&a, &b}) {
    std::vector<std::string> got = ReceiveUntil(*client, "CONNDN:3");
    EXPECT_EQ(CountCode(got, "SOCNCN"), 1u);
  }
}

// The page may connect when it loads and log in only when the musician is
// ready: a connection is never closed for being quiet while there is room.
TEST_F(PageConnectionsTest, APageThatWaitsBeforeItsLoginIsKept) {
  WsClient page, check;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  ASSERT_TRUE(check.Connect(port_, "rnck-protocol", kAllowedOrigin));
  EXPECT_FALSE(page.WaitForClose(60s));
  EXPECT_FALSE(check.closedByPeer());
  Login(page);
  ASSERT_TRUE(page.SendText(kNewSong));
  EXPECT_TRUE(ReceiveMatching(page, [](const std::string& m) { return HasCode(m, "BTISRD"); }));
}

// A local process that fills the bridge's table with connections, each of
// which said something, cannot keep a new page out: near the table's limit
// the oldest connection goes, but never the page that logged in.
TEST_F(PageConnectionsTest, AFullTableMakesRoomForANewPageButKeepsTheLoggedInOne) {
  constexpr int kCrowd = 127;
  // As such a process builds it: each connection is answered and says
  // something harmless before the next one opens. A text from this thread
  // (the bridge's write request) has the bridge serve its sockets at once
  // rather than at its next service pass.
  auto crowd = [this] {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < kCrowd; ++i) {
      clients.push_back(std::make_unique<WsClient>());
      WsClient& client = *clients.back();
      EXPECT_TRUE(client.StartHandshake("127.0.0.1", port_, i % 8 == 0 ? "rnck-protocol" : "quvo-protocol"));
      bridge_.SendConsoleLog("crowd " + std::to_string(i));
      EXPECT_TRUE(client.FinishHandshake(10s)) << "connection " << i;
      client.SendText("TERMIN");
    }
    return clients;
  };
  std::vector<std::unique_ptr<WsClient>> first = crowd();
  // A new page gets its handshake within a few seconds, and its login works.
  WsClient page;
  ASSERT_TRUE(page.StartHandshake("127.0.0.1", port_, "quvo-protocol", kAllowedOrigin));
  std::string answer;
  ASSERT_TRUE(page.FinishHandshake(5s, &answer)) << answer;
  Login(page);
  ASSERT_TRUE(page.SendText(kNewSong));
  EXPECT_TRUE(ReceiveMatching(page, [](const std::string& m) { return HasCode(m, "BTISRD"); }));

  // A second crowd: the page that logged in is older than all of it and
  // still is not the one closed.
  std::vector<std::unique_ptr<WsClient>> second = crowd();
  WsClient another;
  ASSERT_TRUE(another.StartHandshake("127.0.0.1", port_, "quvo-protocol", kAllowedOrigin));
  ASSERT_TRUE(another.FinishHandshake(5s));
  Barrier(another, 1);
  Barrier(page, 2);
  EXPECT_FALSE(page.closedByPeer());
  EXPECT_EQ(observer_.Count("OnLeaveSession()"), 0u);
  EXPECT_TRUE(bridge_.IsInSession());
  EXPECT_TRUE(log_.AnyContains("WebSocketInterface: closed the oldest connection: the bridge's table of "
                               "connections is nearly full"));
}

// Connections that never finish their handshake, held open by a local process
// far beyond the bridge's table, cannot keep a page out: a page's handshake is
// answered at once and its login works, page after page.
TEST_F(PageConnectionsTest, UnfinishedHandshakesCannotKeepAPageOut) {
  constexpr size_t kHeld = 300;
  // The crowd, the bridge's table and the pages, with room to spare.
  const long limit = quvo::platform::RaiseDescriptorLimit();
  ASSERT_TRUE(limit == -1 || limit >= static_cast<long>(kHeld + WebSocketInterface::kMaxConnections + 64)) << limit;
  UnfinishedCrowd crowd(port_, kHeld);
  ASSERT_TRUE(crowd.WaitUntilOpen());
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    auto page = std::make_unique<WsClient>();
    ASSERT_TRUE(page->StartHandshake("127.0.0.1", port_, "quvo-protocol", kAllowedOrigin));
    std::string answer;
    const bool answered = page->FinishHandshake(
        std::chrono::duration_cast<std::chrono::milliseconds>(start + 3s - std::chrono::steady_clock::now()), &answer);
    EXPECT_TRUE(answered) << "page " << i << " not answered within 3 s (" << crowd.reopened()
                          << " connections of the crowd closed so far): " << answer;
    if (!answered) continue;
    if (i == 0) Login(*page);
    ASSERT_TRUE(page->SendText(kNewSong));
    EXPECT_TRUE(ReceiveMatching(*page, [](const std::string& m) { return HasCode(m, "BTISRD"); })) << "page " << i;
    pages.push_back(std::move(page));
  }
  // The quiet pages all stay, the one that logged in with its session.
  for (size_t i = 0; i < pages.size(); ++i) {
    Barrier(*pages[i], static_cast<int>(i) + 1);
    EXPECT_FALSE(pages[i]->closedByPeer()) << "page " << i;
  }
  EXPECT_EQ(observer_.Count("OnLeaveSession()"), 0u);
  EXPECT_TRUE(bridge_.IsInSession());
  EXPECT_TRUE(log_.AnyContains("WebSocketInterface: closed the oldest connection that had not finished its "
                               "handshake: the bridge's table of connections is nearly full"));
}

}  // namespace
}  // namespace quvo::bridge
