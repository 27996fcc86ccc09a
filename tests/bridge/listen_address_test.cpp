// The bridge listens on loopback only: in a network namespace of the test's
// own, joined to a second one by a veth pair, a page on loopback gets in and
// a connection to the namespace's own veth address (IPv4 or IPv6), from the
// other namespace or from inside, is refused.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "server_fixture.h"
#include "tests/e2e/faulty_link.h"

namespace quvo::bridge {
namespace {

constexpr const char* kAddressA6 = "2001:db8::1";
constexpr const char* kAddressB6 = "2001:db8::2";

bool RunCommand(const std::vector<std::string>& argv) {
  bm::test::ChildProcess p;
  if (!p.Start(argv)) return false;
  auto status = p.Wait(std::chrono::seconds(10));
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(ListenAddressTest, OnlyLoopbackReachesTheBridge) {
  bm::test::TempDir folder;
  bm::test::FaultyLink link(folder.path());
  std::string why;
  if (!link.Create(&why)) GTEST_SKIP() << why;
  // IPv6 on the same link ("nodad": usable at once).
  ASSERT_TRUE(RunCommand({"ip", "-n", link.a(), "addr", "add", std::string(kAddressA6) + "/64", "dev", "bmnf0",
                          "nodad"}));
  ASSERT_TRUE(RunCommand({"ip", "-n", link.b(), "addr", "add", std::string(kAddressB6) + "/64", "dev", "bmnf1",
                          "nodad"}));

  quvo::logging::SetLoggingEnabled(true);
  RecordingObserver observer;
  talk_base::Thread thread;
  ASSERT_TRUE(thread.Start());
  WebSocketInterface bridge;
  bridge.RegisterObserver(&observer);
  WebSocketInterface::Options options;
  options.port = 0;
  options.allowedOrigins = {kAllowedOrigin};
  int started = -1;
  // The listening socket is made in namespace "a"; the service thread only
  // serves it.
  ASSERT_TRUE(bm::test::InNetworkNamespace(link.a(), [&] { started = bridge.Start(options, &thread); }));
  ASSERT_EQ(started, 0);
  const int port = bridge.port();

  // The page on loopback gets in and drives the bridge.
  WsClient page;
  bool connected = false;
  ASSERT_TRUE(bm::test::InNetworkNamespace(link.a(), [&] {
    connected = page.ConnectTo("127.0.0.1", port, "quvo-protocol", kAllowedOrigin);
  }));
  ASSERT_TRUE(connected);
  ASSERT_TRUE(page.SendText("CPANEL"));
  EXPECT_TRUE(observer.WaitForCall("OnShowDriverControlPanel()"));

  struct Case {
    std::string from;  // namespace the connection is made in
    std::string address;
    std::string protocol;
  } cases[] = {
      {link.b(), bm::test::FaultyLink::kAddressA, "quvo-protocol"},
      {link.b(), bm::test::FaultyLink::kAddressA, "rnck-protocol"},
      {link.b(), kAddressA6, "quvo-protocol"},
      {link.a(), bm::test::FaultyLink::kAddressA, "quvo-protocol"},
      {link.a(), kAddressA6, "quvo-protocol"},
  };
  for (const auto& c : cases) {
    WsClient other;
    bool accepted = true;
    ASSERT_TRUE(bm::test::InNetworkNamespace(c.from, [&] { accepted = other.ConnectTo(c.address, port, c.protocol); }));
    EXPECT_FALSE(accepted) << c.from << " -> " << c.address << " " << c.protocol;
    if (accepted) {
      // A command from the network would run; the count below shows it.
      other.SendText("LOGGER:from the network");
      other.Close();
    }
  }
  // The loopback page is still served and nothing else reached the observer.
  ASSERT_TRUE(page.SendText("CLSCON:5"));
  EXPECT_TRUE(observer.WaitForCall("OnDisconnectFromPeer(5)"));
  EXPECT_EQ(observer.CountPrefix("OnSendLogReport"), 0u);
  EXPECT_EQ(observer.Count("OnShowDriverControlPanel()"), 1u);

  page.Close();
  bridge.Stop();
  thread.Stop();
  quvo::logging::SetLoggingEnabled(false);
}

}  // namespace
}  // namespace quvo::bridge
