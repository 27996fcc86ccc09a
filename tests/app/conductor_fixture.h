#pragma once
// Session controllers in the test's own process: each with a headless main
// window and a bridge of its own (on a free port), on the test thread as
// their main thread, with the tests' media engine, ICE on loopback only and
// the tests' signalling server. The test pumps the main thread's loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/conductor.h"
#include "app/main_wnd.h"
#include "bridge/websocket_interface.h"
#include "common/logging.h"
#include "kit/invoke.h"
#include "kit/thread.h"
#include "session/media_engine.h"
#include "tests/app/page.h"
#include "tests/signalling/test_signalling_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "test_media_engine.h"

namespace bm::test {

// Peer 2's side of a description of this client's: its transport turned
// round (setup as given), without a single candidate and without the end of
// candidates.
inline std::string Peer2Description(const std::string& sdp, const std::string& setup) {
  std::string out;
  for (size_t start = 0; start < sdp.size();) {
    size_t end = sdp.find("\r\n", start);
    std::string line = sdp.substr(start, end - start);
    start = end == std::string::npos ? sdp.size() : end + 2;
    if (line.rfind("a=candidate:", 0) == 0 || line.rfind("a=end-of-candidates", 0) == 0) continue;
    if (line == "a=setup:actpass") line = "a=setup:" + setup;
    if (line.rfind("a=ice-ufrag:", 0) == 0) line = "a=ice-ufrag:peer2";
    if (line.rfind("a=ice-pwd:", 0) == 0) line = "a=ice-pwd:peer2peer2peer2peer2peer2pw";
    out += line + "\r\n";
  }
  return out;
}

// A description as the kit makes it, enough for the controller.
struct Description : webrtc::SessionDescriptionInterface {
  explicit Description(std::string type) : type_(std::move(type)) {}
  cricket::SessionDescription* description() override { return nullptr; }
  const cricket::SessionDescription* description() const override { return nullptr; }
  std::string session_id() const override { return "1"; }
  std::string session_version() const override { return "1"; }
  std::string type() const override { return type_; }
  bool AddCandidate(const webrtc::IceCandidateInterface*) override { return false; }
  size_t number_of_mediasections() const override { return 0; }
  bool ToString(std::string* out) const override {
    *out = "v=0\r\n";
    return true;
  }
  std::string type_;
};

// One controller with its window and bridge; what its page would have been
// sent is collected from the bridge's queue.
struct ControllerUnderTest {
  std::unique_ptr<quvo::app::MainWnd> window;
  std::unique_ptr<quvo::bridge::WebSocketInterface> bridge;
  talk_base::scoped_refptr<quvo::app::Conductor> conductor;
  std::vector<std::string> page;

  quvo::app::Conductor* operator->() { return conductor.get(); }
  // Moves what the bridge queued into page.
  void Drain() {
    std::string message;
    while (bridge->PopQueuedMessage(&message)) page.push_back(message);
  }
  size_t PageCount(const std::string& text) {
    Drain();
    size_t count = 0;
    for (const auto& m : page) count += m.find(text) != std::string::npos;
    return count;
  }
  bool PageHas(const std::string& text) { return PageCount(text) > 0; }
};

class ConductorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.config() + "/brindlemoor");
    ASSERT_TRUE(WriteFile(home_.config() + "/brindlemoor/settings.ini",
                          "bridge.port=0\nice.local_addresses=127.0.0.1\n"));
    TestMediaEngine::failCreate = false;
    TestMediaEngine::failInit = false;
    cricket::SetMediaEngineMaker([] { return std::make_unique<TestMediaEngine>(); });
    ASSERT_TRUE(server_.Start());
  }

  void TearDown() override {
    quvo::logging::SetLogObserver(nullptr);
    for (auto& c : controllers_) {
      if (c->conductor) c->conductor->Close();
      c->conductor = nullptr;
    }
    controllers_.clear();
    cricket::SetMediaEngineMaker(nullptr);
  }

  ControllerUnderTest& MakeController() {
    auto c = std::make_unique<ControllerUnderTest>();
    c->window = quvo::app::CreateHeadlessMainWnd();
    EXPECT_TRUE(c->window->Create(true));
    c->bridge = std::make_unique<quvo::bridge::WebSocketInterface>();
    c->conductor = new talk_base::RefCountedObject<quvo::app::Conductor>(c->window.get(), c->bridge.get());
    controllers_.push_back(std::move(c));
    return *controllers_.back();
  }

  // The page's login: signalling server, session, user.
  void Login(ControllerUnderTest& c, int userId, const std::string& session = "jam") {
    c->OnLoginDataAvailable("127.0.0.1", server_.port(), userId, session);
    c->OnStartSession(0);
  }

  // Runs the main thread's loop until pred holds (true) or timeout (false).
  bool Pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      mainThread_.ProcessMessages(5);
      for (auto& c : controllers_) c->Drain();
    }
    return true;
  }
  void PumpFor(std::chrono::milliseconds time) {
    Pump([] { return false; }, time);
  }

  // The page's JSON messages with code, in order: their "message" texts
  // (PageMessages) or their "type" texts (PageTypes).
  static std::vector<std::string> PageMessages(ControllerUnderTest& c, const std::string& code) {
    return PageFields(c, code, &PageJson::message);
  }
  static std::vector<std::string> PageTypes(ControllerUnderTest& c, const std::string& code) {
    return PageFields(c, code, &PageJson::type);
  }
  static std::vector<std::string> PageFields(ControllerUnderTest& c, const std::string& code,
                                             std::string PageJson::*field) {
    c.Drain();
    std::vector<std::string> out;
    for (const auto& m : c.page) {
      auto json = ParsePageJson(m);
      if (json && json->code == code) out.push_back((*json).*field);
    }
    return out;
  }

  bool SignedIn(ControllerUnderTest& c) {
    return c->peerConnectionClient()->state() == quvo::signalling::PeerConnectionClient::CONNECTED;
  }

  talk_base::AutoThread mainThread_;
  ScopedXdgHome home_;
  // ICE asks a STUN server on loopback where nothing answers.
  ScopedEnv stun_{"WEBRTC_CONNECT", "stun:127.0.0.1:" + std::to_string(FreeTcpPort())};
  LogCapture log_{quvo::logging::Debug};
  TestSignallingServer server_;
  std::vector<std::unique_ptr<ControllerUnderTest>> controllers_;
};

// Runs fn on the controller's signalling thread (started here when no
// factory started it) and waits.
template <class F>
auto OnSignalling(ControllerUnderTest& c, F fn) {
  c->signallingThread()->Start();  // no effect when it runs
  return talk_base::Invoke(c->signallingThread(), std::move(fn));
}

// Returns once everything posted to the signalling thread before has run
// (posts run in order; a synchronous call would overtake them).
inline void SettleSignalling(ControllerUnderTest& c) {
  struct Marker : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override { ran = true; }
    std::atomic<bool> ran{false};
  } marker;
  c->signallingThread()->Post(&marker);
  ASSERT_TRUE(WaitFor([&] { return marker.ran.load(); }));
}

}  // namespace bm::test
