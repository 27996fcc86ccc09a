#pragma once
// The bridge started on a thread of its own on a free loopback port, with a
// recording observer and the log captured; helpers for pages over real
// sockets.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/websocket_interface.h"
#include "bridge_test_support.h"
#include "common/logging.h"
#include "common/utilities.h"
#include "kit/thread.h"
#include "ws_test_client.h"

namespace quvo::bridge {
namespace {

using bm::test::CapturedLog;
using bm::test::HttpExchange;
using bm::test::RecordingObserver;
using bm::test::WaitFor;
using bm::test::WsClient;
using namespace std::chrono_literals;

const char kAllowedOrigin[] = "http://page.test:8080";
const std::vector<std::string> kLogin = {"SIGSER:127.0.0.1:5000", "STNSER:stun:192.0.2.1", "TRNSER:turn:192.0.2.1",
                                         "TRNCRD:credential", "TRNUSN:turn-user", "SESSID:session-1", "USERID:7"};
const char kLoginCall[] = "OnLoginDataAvailable(127.0.0.1,5000,7,session-1)";

std::string ExpectedHttpAnswer(bool inSession) {
  std::string version;
  quvo::utilities::GetClientVersion(version);
  std::string body = "var zarnRichClientVersion='" + version + "';var inSession=" + (inSession ? "true" : "false");
  return "HTTP/1.0 200 OK\r\nServer: quvointerface\r\nContent-Type: text/javascript\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The next message for which pred holds; others (levels) are skipped.
std::optional<std::string> ReceiveMatching(WsClient& client, const std::function<bool(const std::string&)>& pred,
                                           std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = client.Receive(left);
    if (!message) return std::nullopt;
    if (pred(*message)) return message;
  }
  return std::nullopt;
}

class ServerTest : public ::testing::Test {
 protected:
  // Options of the server that SetUp starts.
  virtual WebSocketInterface::Options ServerOptions() {
    WebSocketInterface::Options options;
    options.port = 0;
    options.allowedOrigins = {kAllowedOrigin};
    return options;
  }

  void SetUp() override {
    quvo::logging::SetLoggingEnabled(true);
    ASSERT_TRUE(thread_.SetName("bridge-main"));
    ASSERT_TRUE(thread_.Start());
    bridge_.RegisterObserver(&observer_);
    ASSERT_EQ(bridge_.Start(ServerOptions(), &thread_), 0);
    port_ = bridge_.port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    quvo::logging::SetLogObserver(nullptr);
    bridge_.Stop();
    thread_.Stop();
    quvo::logging::SetLoggingEnabled(false);
  }

  void Login(WsClient& client) {
    for (const auto& command : kLogin) ASSERT_TRUE(client.SendText(command));
    ASSERT_TRUE(observer_.WaitForCall("OnStartSession(0)"));
  }
  // A command whose observer call shows that everything sent before it was read.
  void Barrier(WsClient& client, int n) {
    ASSERT_TRUE(client.SendText("CLSCON:" + std::to_string(n)));
    ASSERT_TRUE(observer_.WaitForCall("OnDisconnectFromPeer(" + std::to_string(n) + ")"));
  }

  CapturedLog log_;
  RecordingObserver observer_;
  talk_base::Thread thread_;
  WebSocketInterface bridge_;
  int port_ = -1;
};

}  // namespace
}  // namespace quvo::bridge
