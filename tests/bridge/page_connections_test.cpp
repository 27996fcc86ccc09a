// Several connections on the page's protocol at once: only the page that
// logged in (or the last page) ends the session when it closes.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "server_fixture.h"

namespace quvo::bridge {
namespace {

const char kNewSong[] = "{\"type\":\"protocol\",\"code\":\"BTNWIN\",\"message\":{\"songId\":4}}";
bool HasCode(const std::string& message, const std::string& code) {
  return message.find("\"code\":\"" + code + "\"") != std::string::npos;
}

class PageConnectionsTest : public ServerTest {};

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

}  // namespace
}  // namespace quvo::bridge
