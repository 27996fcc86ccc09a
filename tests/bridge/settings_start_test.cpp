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
  // The service's own page may connect without any set-up.
  EXPECT_EQ(options.allowedOrigins, (std::vector<std::string>{"https://brindlemoor.example"}));
}

TEST(SettingsStartTest, DefaultOriginFollowsTheServiceAddressAndAnExplicitListWins) {
  bm::test::ScopedXdgHome home;
  std::filesystem::create_directories(home.config() + "/brindlemoor");
  const std::string path = home.config() + "/brindlemoor/settings.ini";
  ASSERT_TRUE(bm::test::WriteFile(path, "service.url=https://Jam.Example.org:443/join?room=1\n"));
  EXPECT_EQ(WebSocketInterface::OptionsFromSettings().allowedOrigins,
            (std::vector<std::string>{"https://jam.example.org"}));
  ASSERT_TRUE(bm::test::WriteFile(path, "service.url=http://127.0.0.1:8080/page\n"));
  EXPECT_EQ(WebSocketInterface::OptionsFromSettings().allowedOrigins,
            (std::vector<std::string>{"http://127.0.0.1:8080"}));
  // An explicit list, even an empty one, replaces the default.
  ASSERT_TRUE(bm::test::WriteFile(path, "service.url=https://jam.example.org/\nbridge.allowed_origins=\n"));
  EXPECT_TRUE(WebSocketInterface::OptionsFromSettings().allowedOrigins.empty());
}

TEST(SettingsStartTest, OriginOfAWebAddress) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://brindlemoor.example/", "https://brindlemoor.example"},
      {"HTTPS://A.Example:443", "https://a.example"},
      {"http://a.example:80/x", "http://a.example"},
      {"http://a.example:8080/x", "http://a.example:8080"},
      {"https://user:pw@a.example/x", "https://a.example"},
      {"https://[::1]:9000/", "https://[::1]:9000"},
      {"https://a.example?q=1", "https://a.example"},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"https:///nohost", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginPolicy::OriginOf(c.url), c.origin) << c.url;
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
