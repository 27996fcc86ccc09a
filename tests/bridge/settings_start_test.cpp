// The program's way of starting the bridge: port and origins from the
// settings file, serviced by the wrapped main thread's own loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "bridge/websocket_interface.h"
#include "bridge_test_support.h"
#include "common/logging.h"
#include "tests/support/test_support.h"
#include "ws_test_client.h"

namespace quvo::bridge {
namespace {

using namespace std::chrono_literals;

TEST(SettingsStartTest, DefaultsWithoutSettingsFile) {
  bm::test::ScopedXdgHome home;
  auto options = WebSocketInterface::OptionsFromSettings();
  EXPECT_EQ(options.port, 5074);
  EXPECT_TRUE(options.allowedOrigins.empty());
}

TEST(SettingsStartTest, InstanceIsOneObjectNotYetStarted) {
  WebSocketInterface* first = WebSocketInterface::Instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(WebSocketInterface::Instance(), first);
  EXPECT_FALSE(first->IsStarted());
}

TEST(SettingsStartTest, StartWithoutAKitThreadFails) {
  quvo::logging::SetLoggingEnabled(true);
  bm::test::CapturedLog log;
  bm::test::ScopedXdgHome home;
  WebSocketInterface bridge;
  EXPECT_EQ(bridge.Start(), -1);  // this test thread is no kit thread
  EXPECT_TRUE(log.Has("Error|Failed to start WebSocketInterface!"));
  quvo::logging::SetLoggingEnabled(false);
}

TEST(SettingsStartTest, MainThreadLoopServesTheConfiguredPortAndOrigins) {
  bm::test::ScopedXdgHome home;
  int port = bm::test::FreeTcpPort();
  std::filesystem::create_directories(home.config() + "/brindlemoor");
  ASSERT_TRUE(bm::test::WriteFile(home.config() + "/brindlemoor/settings.ini",
                                  "bridge.port=" + std::to_string(port) +
                                      "\nbridge.allowed_origins=https://play.test, http://127.0.0.1:9000\n"));
  auto options = WebSocketInterface::OptionsFromSettings();
  EXPECT_EQ(options.port, port);
  EXPECT_EQ(options.allowedOrigins, (std::vector<std::string>{"https://play.test", "http://127.0.0.1:9000"}));

  talk_base::AutoThread mainThread;  // the test thread becomes the kit main thread
  bm::test::RecordingObserver observer;
  WebSocketInterface bridge;
  bridge.RegisterObserver(&observer);
  ASSERT_EQ(bridge.Start(), 0);
  EXPECT_EQ(bridge.port(), port);

  // A page on another thread; this thread only runs its loop.
  auto page = std::async(std::launch::async, [port] {
    bm::test::WsClient foreign, allowed;
    bool foreignRefused = !foreign.Connect(port, "quvo-protocol", "https://evil.test");
    bool allowedConnected = allowed.Connect(port, "quvo-protocol", "https://play.test");
    if (allowedConnected) allowed.SendText("CPANEL");
    auto http = bm::test::HttpExchange(port, "GET / HTTP/1.0\r\n\r\n", 10s);
    return foreignRefused && allowedConnected && http.bytes.find("var inSession=false") != std::string::npos;
  });
  while (page.wait_for(0ms) != std::future_status::ready) mainThread.ProcessMessages(20);
  EXPECT_TRUE(page.get());
  mainThread.ProcessMessages(300);
  EXPECT_EQ(observer.Count("OnShowDriverControlPanel()"), 1u);
  bridge.Stop();
  EXPECT_EQ(bridge.port(), -1);
}

}  // namespace
}  // namespace quvo::bridge
