// The bridge over real sockets on loopback: HTTP, the WebSocket protocols,
// login and session, origins, large messages and many-thread senders.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "server_fixture.h"

namespace quvo::bridge {
namespace {

// A plain GET must get back exactly ExpectedHttpAnswer(false): the status line, the headers, a
// Content-Length counted from the body, and the body itself. The bridge then closes the
// connection.
TEST_F(ServerTest, HttpAnswersTheVersionScriptWithAndWithoutSession) {
  auto reply = HttpExchange(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10s);
  EXPECT_EQ(reply.bytes, ExpectedHttpAnswer(false));
  EXPECT_TRUE(reply.closedByPeer);

  // Login sends every kLogin command and waits for OnStartSession(0), so the second exchange finds
  // the bridge in a session and the script must say inSession=true.
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  Login(page);
  // Any path and a foreign page may read the script.
  reply = HttpExchange(port_, "GET /version.js HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://other.test\r\n\r\n", 10s);
  EXPECT_EQ(reply.bytes, ExpectedHttpAnswer(true));
}

// With a 500 ms time-out this shows only that nothing came back and the socket was still open in
// that window. The GET that follows shows the bridge goes on serving others.
TEST_F(ServerTest, PostGetsNoAnswer) {
  auto reply = HttpExchange(port_,
                            "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                            "Content-Length: 5\r\n\r\nhello",
                            500ms);
  EXPECT_EQ(reply.bytes, "");
  EXPECT_FALSE(reply.closedByPeer);
  // The server still answers others.
  EXPECT_EQ(HttpExchange(port_, "GET / HTTP/1.0\r\n\r\n", 10s).bytes, ExpectedHttpAnswer(false));
}

TEST_F(ServerTest, LoginIsDeliveredOnceAndClosingLeavesTheSession) {
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  Login(page);
  // Several more service passes: still one login and one start.
  Barrier(page, 1);
  // The sleep between two barriers lets the bridge run more service passes. The exact call list
  // then shows those passes added no second OnLoginDataAvailable or OnStartSession.
  std::this_thread::sleep_for(300ms);
  Barrier(page, 2);
  EXPECT_EQ(observer_.Calls(), (std::vector<std::string>{kLoginCall, "OnStartSession(0)", "OnDisconnectFromPeer(1)",
                                                          "OnDisconnectFromPeer(2)"}));
  EXPECT_TRUE(bridge_.IsInSession());
  // "credential" is the TRNCRD value in kLogin, so any record that logged the command's value
  // would match.
  EXPECT_FALSE(log_.AnyContains("credential"));  // the TURN credential stays out of the log

  // Closing the page that logged in ends the session. The observer sees OnLeaveSession, and both
  // the session flag and the login-delivered flag drop.
  page.Close();
  ASSERT_TRUE(observer_.WaitForCall("OnLeaveSession()"));
  EXPECT_FALSE(bridge_.IsInSession());
  EXPECT_FALSE(bridge_.IsLoginDelivered());

  // The record was cleared: a new page must send every login command again.
  WsClient second;
  ASSERT_TRUE(second.Connect(port_, "quvo-protocol", kAllowedOrigin));
  // i + 1 < kLogin.size() sends all but the last command (six of seven, leaving out USERID:7). The
  // barrier and sleep then show that this partial set makes no login call, so the values from the
  // first login were not kept.
  for (size_t i = 0; i + 1 < kLogin.size(); ++i) ASSERT_TRUE(second.SendText(kLogin[i]));
  Barrier(second, 3);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(observer_.Count(kLoginCall), 1u);
  // Only the full set, completed by USERID:7, brings a second login call and a second start; the
  // single leave from the first page stays the only one.
  ASSERT_TRUE(second.SendText(kLogin.back()));
  ASSERT_TRUE(observer_.WaitForCall("OnStartSession(0)", 2));
  EXPECT_EQ(observer_.Count(kLoginCall), 2u);
  EXPECT_EQ(observer_.Count("OnLeaveSession()"), 1u);
}

// A page that sent only USERID:7 never started a session, so its close must not call
// OnLeaveSession. The barrier on a new connection makes sure the close was handled before the
// count is read.
TEST_F(ServerTest, ClosingBeforeLoginDoesNotLeave) {
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  ASSERT_TRUE(page.SendText("USERID:7"));
  Barrier(page, 1);
  page.Close();
  WsClient next;  // a new connection after the close was handled
  ASSERT_TRUE(next.Connect(port_, "quvo-protocol"));
  Barrier(next, 2);
  EXPECT_EQ(observer_.Count("OnLeaveSession()"), 0u);
  EXPECT_FALSE(bridge_.IsInSession());
}

TEST_F(ServerTest, ForeignOriginIsRefusedAllowedOneConnects) {
  // In these cases the origin matches whatever its letter case. A different port or the literal
  // "null" is refused, a missing Origin is accepted, the check protocol obeys the same list, and a
  // connection with no protocol is refused.
  struct Case {
    std::string protocol;
    std::string origin;
    bool accepted;
  } cases[] = {
      {"quvo-protocol", kAllowedOrigin, true},
      {"quvo-protocol", "HTTP://PAGE.TEST:8080", true},
      {"quvo-protocol", "", true},  // no Origin header: not a web page
      {"quvo-protocol", "http://evil.test", false},
      {"quvo-protocol", "http://page.test:8081", false},
      {"quvo-protocol", "null", false},
      {"rnck-protocol", kAllowedOrigin, true},
      {"rnck-protocol", "http://evil.test", false},
      {"", "http://evil.test", false},
  };
  // A logged-in page is kept through all cases, so the checks at the end show that refused and
  // closed connections did not end its session.
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  Login(page);
  for (const auto& c : cases) {
    WsClient client;
    std::string response;
    EXPECT_EQ(client.Connect(port_, c.protocol, c.origin, &response), c.accepted)
        << c.protocol << " " << c.origin << "\n"
        << response;
    // Each accepted page connection proves it is served by running a command. Clear empties the
    // recorded calls, so the next case's wait cannot be met by an older OnShowDriverControlPanel.
    if (c.accepted && c.protocol == "quvo-protocol") {
      ASSERT_TRUE(client.SendText("CPANEL"));
      EXPECT_TRUE(observer_.WaitForCall("OnShowDriverControlPanel()"));
      observer_.Clear();
      client.Close();  // not the page that logged in: the session goes on
    }
  }
  Barrier(page, 9);
  // Neither refused attempts nor other connections ended the session.
  EXPECT_EQ(observer_.Count("OnLeaveSession()"), 0u);
  EXPECT_TRUE(bridge_.IsInSession());
  EXPECT_TRUE(log_.Has("Warning|WebSocketInterface: refused a WebSocket connection from the origin 'http://evil.test'"));
}

// The running check logs one Info record when it connects and another when it closes, and it calls
// nothing on the observer.
TEST_F(ServerTest, RunningCheckProtocolLogsBothSteps) {
  WsClient check;
  ASSERT_TRUE(check.Connect(port_, "rnck-protocol", kAllowedOrigin));
  EXPECT_TRUE(log_.WaitForRecord(
      "Info|WebsocketInterface: callback_rnck_protocol() - The website asks whether the client is running."));
  check.Close();
  EXPECT_TRUE(log_.WaitForRecord("Info|WebSocketInterface: callback_rnck_protocol() - The website gets the answer "
                                 "that the client is now running."));
  EXPECT_EQ(observer_.Calls(), std::vector<std::string>{});
}

// BTNWIN makes no observer call but answers with BTISRD. BTDODT with takeId as the string "3" is
// refused with an error record; only the numeric 3 reaches OnDeleteTake.
TEST_F(ServerTest, TextCommandsAndJsonRepliesTravelTheSocket) {
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  ASSERT_TRUE(page.SendText("VOLCHU:45,7"));
  ASSERT_TRUE(page.SendText("{\"type\":\"protocol\",\"code\":\"BTNWIN\",\"message\":{\"songId\":4}}"));
  ASSERT_TRUE(page.SendText("{\"type\":\"protocol\",\"code\":\"BTDODT\",\"message\":{\"takeId\":\"3\"}}"));
  ASSERT_TRUE(page.SendText("{\"type\":\"protocol\",\"code\":\"BTDODT\",\"message\":{\"takeId\":3}}"));
  ASSERT_TRUE(observer_.WaitForCall("OnDeleteTake(3)"));
  EXPECT_EQ(observer_.Calls(), (std::vector<std::string>{"OnSetPeerVolume(45,7)", "OnDeleteTake(3)"}));
  EXPECT_TRUE(log_.Has("Error|WebSocketInterface::ReadQuvoMessage - code: SONG_DELETE_TAKE - Bad or missing takeId"));
  auto reply = page.Receive(10s);
  ASSERT_TRUE(reply);
  // The reply has its keys in the order code, message, type, an empty message, and a trailing
  // newline.
  EXPECT_EQ(*reply, "{\"code\":\"BTISRD\",\"message\":\"\",\"type\":\"protocol\"}\n");
}

TEST_F(ServerTest, LargeMessagesAreReassembledAndOversizeIsDropped) {
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  // About 30 KB in one frame: far beyond one receive buffer.
  std::string tracks;
  // Each track entry is about 90 bytes, so 300 of them push the frame past the 20000-byte check
  // below.
  for (int i = 0; i < 300; ++i) {
    if (i) tracks += ",";
    tracks += "{\"track_clientUrl\":\"/songs/long-folder-name-for-the-test/track-" + std::to_string(i) +
              ".opus\",\"track_id\":" + std::to_string(i) + ",\"track_gain\":50}";
  }
  std::string big = "{\"type\":\"protocol\",\"code\":\"BTEXIN\",\"message\":{\"songId\":9,\"tracks\":[" + tracks + "]}}";
  ASSERT_GT(big.size(), 20000u);
  ASSERT_TRUE(page.SendText(big));
  ASSERT_TRUE(WaitFor([&] { return observer_.CountPrefix("OnAddBackingTracks(9,") == 1; }));
  std::string call = observer_.Calls().back();
  EXPECT_NE(call.find("track-0.opus:gain=50:id=0"), std::string::npos);
  EXPECT_NE(call.find("track-299.opus:gain=50:id=299"), std::string::npos);

  // The same text as a fragmented message (continuation frames).
  std::string fragmented = big;
  // "\"songId\":9" is 10 characters long. Swapping it for the id 8 lets the second call be told
  // apart from the first.
  fragmented.replace(fragmented.find("\"songId\":9"), 10, "\"songId\":8");
  ASSERT_TRUE(page.SendFragmented(fragmented, 1000));
  ASSERT_TRUE(WaitFor([&] { return observer_.CountPrefix("OnAddBackingTracks(8,") == 1; }));
  // The tail after the song id must match, so the fragmented text was parsed into the same tracks
  // as the single frame.
  EXPECT_EQ(observer_.Calls().back().substr(std::string("OnAddBackingTracks(8").size()),
            call.substr(std::string("OnAddBackingTracks(9").size()));

  // Beyond the limit: dropped with a record; the connection goes on.
  std::string oversize = "TERMIN:" + std::string(WebSocketInterface::kMaxIncomingMessageBytes, 'x');
  ASSERT_TRUE(page.SendText(oversize));
  Barrier(page, 1);
  EXPECT_TRUE(log_.Has("Warning|WebSocketInterface::ReadQuvoMessage() - Message of " +
                       std::to_string(oversize.size()) + " bytes dropped: larger than " +
                       std::to_string(WebSocketInterface::kMaxIncomingMessageBytes) + " bytes"));
  EXPECT_FALSE(log_.AnyContains("Retrieved TERMIN"));

  // Invalid UTF-8 in a text frame: dropped with a record; the page stays.
  ASSERT_TRUE(page.SendText("SESSID:\xC3\x28"));
  Barrier(page, 2);
  EXPECT_TRUE(log_.Has("Warning|WebSocketInterface::ReadQuvoMessage() - Message dropped: not valid UTF-8 (9 bytes)"));
  EXPECT_EQ(observer_.Count("OnLeaveSession()"), 0u);
}

TEST_F(ServerTest, SendersOnManyThreadsLoseAndDuplicateNothingAndKeepOrder) {
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  Barrier(page, 1);  // the page is established
  // With the bridge as log observer, the Log calls of sender 3 reach the page as JSON with the
  // code BTISUG.
  quvo::logging::SetLogObserver(&bridge_);
  constexpr int kEach = 1500;
  std::vector<std::function<void(int)>> senders = {
      [&](int i) { bridge_.SendConsoleLog("0:" + std::to_string(i)); },
      [&](int i) { bridge_.SendSignallingError("1:" + std::to_string(i)); },
      [&](int i) { bridge_.SendJSONMessage("protocol", "BTISUD", "2:" + std::to_string(i)); },
      [&](int i) { quvo::logging::Log(quvo::logging::Info, "3:" + std::to_string(i), BTISUG); },
  };
  // All four threads spin until go is set, so their 1500 sends each overlap rather than run one
  // after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& send : senders) {
    threads.emplace_back([&go, send] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) send(i);
    });
  }
  go.store(true);

  std::vector<int> next(senders.size(), 0);
  size_t received = 0;
  const size_t total = senders.size() * kEach;
  while (received < total) {
    auto message = page.Receive(20s);
    ASSERT_TRUE(message) << "after " << received << " messages";
    // "CONLOG:0:5", "SIGERR:1:5", or JSON whose message is "2:5" / "3:5".
    std::string text = *message;
    size_t at = text.rfind("\"message\":\"");
    // 11 is the length of "\"message\":\"". Text without it is a 7-character prefix such as
    // "CONLOG:" followed by the item.
    std::string item = at != std::string::npos ? text.substr(at + 11, text.find('"', at + 11) - at - 11)
                                               : text.substr(7);
    int sender = std::stoi(item.substr(0, item.find(':')));
    int index = std::stoi(item.substr(item.find(':') + 1));
    ASSERT_GE(sender, 0);
    ASSERT_LT(sender, static_cast<int>(senders.size()));
    // Each sender's indexes must arrive as 0, 1, 2 and so on. A lost, repeated or swapped message
    // breaks this, and the loop stops at exactly 6000 messages.
    ASSERT_EQ(index, next[sender]) << text;
    ++next[sender];
    ++received;
  }
  for (auto& t : threads) t.join();
  quvo::logging::SetLogObserver(nullptr);
  EXPECT_FALSE(page.Receive(300ms));  // nothing extra
}

TEST_F(ServerTest, TextQueuedWithoutPageReachesTheNextPageInOrder) {
  // These texts are queued while no page is connected; the first page gets all five, in the order
  // they were sent.
  for (int i = 0; i < 5; ++i) bridge_.SendConsoleLog("early " + std::to_string(i));
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  for (int i = 0; i < 5; ++i) {
    auto message = page.Receive(10s);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "CONLOG:early " + std::to_string(i));
  }
}

TEST_F(ServerTest, InputLevelsReachThePageDuringASession) {
  observer_.levelFirst = 31;
  observer_.levelSecond = 42;
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  Login(page);
  // ReceiveMatching skips every message up to the first VOLLVL. That message must carry the two
  // levels set on the observer.
  auto levels = ReceiveMatching(page, [](const std::string& m) { return m.rfind("VOLLVL:", 0) == 0; });
  ASSERT_TRUE(levels);
  EXPECT_EQ(*levels, "VOLLVL:31,42");
}

TEST_F(ServerTest, SecondServerOnATakenPortFailsToStart) {
  WebSocketInterface second;
  WebSocketInterface::Options options;
  options.port = port_;
  // Start on the port the fixture's bridge holds returns -1 and logs two error records, one of
  // which carries the socket error text.
  EXPECT_EQ(second.Start(options, &thread_), -1);
  EXPECT_FALSE(second.IsStarted());
  EXPECT_TRUE(log_.Has("Error|Failed to start WebSocketInterface!"));
  EXPECT_TRUE(log_.Has("Error|WebSocketInterface: cannot listen on 127.0.0.1:" + std::to_string(port_) +
                       ": Address already in use"));
  // The first one still serves.
  EXPECT_EQ(HttpExchange(port_, "GET / HTTP/1.0\r\n\r\n", 10s).bytes, ExpectedHttpAnswer(false));
}

TEST_F(ServerTest, StopClosesThePageWithoutLeavingTheSession) {
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  Login(page);
  // Stop closes the page's connection and resets the port to -1, but it does not report a session
  // leave to the observer.
  bridge_.Stop();
  EXPECT_TRUE(page.WaitForClose(10s));
  EXPECT_FALSE(bridge_.IsStarted());
  EXPECT_FALSE(bridge_.IsInSession());
  EXPECT_EQ(observer_.Count("OnLeaveSession()"), 0u);
  EXPECT_EQ(bridge_.port(), -1);
  // Senders after Stop only queue.
  bridge_.SendConsoleLog("after stop");
  std::string out;
  // The loop empties the queue; out keeps the last text popped, which must be the one sent after
  // Stop.
  while (bridge_.PopQueuedMessage(&out)) {
  }
  EXPECT_EQ(out, "CONLOG:after stop");
}

TEST_F(ServerTest, ServicePassNeverBlocksTheThreadsLoop) {
  // An idle page and an idle running check: no socket event for a while.
  WsClient page, check;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  ASSERT_TRUE(check.Connect(port_, "rnck-protocol"));
  struct Probe : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override { ++count; }
    std::atomic<int> count{0};
  } probe;
  // Each Send needs the thread's loop to come round; a blocking service pass
  // would hold it until the test's time-out.
  for (int i = 0; i < 20; ++i) {
    thread_.Send(&probe);
    std::this_thread::sleep_for(15ms);
  }
  // All 20 handlers ran, so the thread's loop came round between service passes within the test's
  // time.
  EXPECT_EQ(probe.count.load(), 20);
}

TEST_F(ServerTest, LongTextReachesThePageWhole) {
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  std::string text(70000, 'a');
  // Every 97th character becomes a letter from 'b' onward (at 97, 'b' + 17 is 's'), so a dropped,
  // repeated or reordered chunk changes the text.
  for (size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('b' + i % 20);
  bridge_.SendConsoleLog(text);
  auto message = page.Receive(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "CONLOG:" + text);
}

TEST_F(ServerTest, StartsAgainAfterStop) {
  // The same object started again with port 0 gets a fresh port and serves both the page and HTTP,
  // which sees the new session.
  bridge_.Stop();
  WebSocketInterface::Options options;
  options.port = 0;
  options.allowedOrigins = {kAllowedOrigin};
  ASSERT_EQ(bridge_.Start(options, &thread_), 0);
  port_ = bridge_.port();
  WsClient page;
  ASSERT_TRUE(page.Connect(port_, "quvo-protocol", kAllowedOrigin));
  Login(page);
  EXPECT_EQ(HttpExchange(port_, "GET / HTTP/1.0\r\n\r\n", 10s).bytes, ExpectedHttpAnswer(true));
}

}  // namespace
}  // namespace quvo::bridge
