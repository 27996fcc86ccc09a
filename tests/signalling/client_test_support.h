/*
 * Gives tests a blocking way to run code on a kit thread, and a client that lives wholly on one
 * thread. RunOn wraps a function in a handler on its own stack frame and hands it to the thread's
 * Send, which returns only after the handler ran, so lambdas may capture locals by reference.
 * ClientUnderTest creates, drives and destroys its PeerConnectionClient only through RunOn on its
 * own thread. The test thread reads the client's observer events from EventLog, whose mutex
 * serialises the client thread's appends and the test thread's reads.
 */
#pragma once
// Test helpers: run code on a kit thread, record the client's events, and
// capture the log file's records.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"
#include "kit/message.h"
#include "kit/thread.h"
#include "signalling/peer_connection_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace quvo::signalling::testing {

class FunctionHandler : public talk_base::MessageHandler {
 public:
  explicit FunctionHandler(std::function<void()> fn) : fn_(std::move(fn)) {}
  void OnMessage(talk_base::Message*) override { fn_(); }

 private:
  std::function<void()> fn_;
};

// Runs fn on thread and returns after it ran.
inline void RunOn(talk_base::Thread& thread, std::function<void()> fn) {
  // The handler may live on this frame only because Send does not return before OnMessage has run.
  FunctionHandler handler(std::move(fn));
  thread.Send(&handler);
}

// Records every observer event as a short text, in order.
class EventLog : public PeerConnectionClientObserver {
 public:
  void OnSignedInToSignallingServer() override { Add("signed_in"); }
  void OnDisconnected() override { Add("disconnected"); }
  void OnSignallingServerConnectionFailure() override { Add("connection_failure"); }
  void OnPeerDisconnected(int peerId) override { Add("peer_gone:" + std::to_string(peerId)); }
  void OnMessageFromPeer(int peerId, const std::string& message) override {
    Add("message:" + std::to_string(peerId) + ":" + message);
  }
  void OnMessageSent(int error) override { Add("sent:" + std::to_string(error)); }
  void OnStoppedPolling(std::string stateName) override { Add("stopped:" + stateName); }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Counts whole-string matches over everything recorded since the last Clear.
  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& e : events_) count += e == event;
    return count;
  }
  // times is a running total, not a count of new events: a second sign-in must wait for before +
  // 1, as SignIn does.
  bool WaitFor(const std::string& event, size_t times = 1) {
    return bm::test::WaitFor([&] { return Count(event) >= times; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

using LogCapture = bm::test::LogCapture;

// A client on a kit thread of its own, as the program's main thread runs it.
class ClientUnderTest {
 public:
  ClientUnderTest() {
    thread_.SetName("signalling test");
    thread_.Start();
    RunOn(thread_, [this] {
      // Built and registered on its own thread, so every later call to the client comes from that
      // thread too.
      client_ = std::make_unique<PeerConnectionClient>(nullptr);
      client_->RegisterObserver(&events_);
    });
  }
  ~ClientUnderTest() {
    // The client holds a pointer to events_, so it is destroyed on its thread before the thread
    // stops and before events_ goes.
    RunOn(thread_, [this] { client_.reset(); });
    thread_.Stop();
  }

  // Runs fn with the client on its thread.
  void Do(const std::function<void(PeerConnectionClient&)>& fn) {
    // fn is captured by reference, which holds only because RunOn waits for the lambda to finish.
    RunOn(thread_, [&] { fn(*client_); });
  }
  void Connect(int port, int userId, const std::string& key, const std::string& host = "127.0.0.1") {
    Do([&](PeerConnectionClient& c) { c.ConnectToSignallingServer(host, port, userId, key); });
  }
  bool SignIn(int port, int userId, const std::string& key) {
    // Reading the count before connecting makes the wait need a new signed_in, even if an earlier
    // sign-in already logged one.
    size_t before = events_.Count("signed_in");
    Connect(port, userId, key);
    return events_.WaitFor("signed_in", before + 1);
  }
  bool Send(int peerId, const std::string& message) {
    bool ok = false;
    Do([&](PeerConnectionClient& c) { ok = c.SendToPeer(peerId, message); });
    return ok;
  }
  int State() {
    int state = -1;
    Do([&](PeerConnectionClient& c) { state = c.state(); });
    return state;
  }
  std::map<int, std::string> Peers() {
    std::map<int, std::string> peers;
    Do([&](PeerConnectionClient& c) { peers = c.GetPeerIds(); });
    return peers;
  }
  bool Busy() {
    bool busy = false;
    Do([&](PeerConnectionClient& c) { busy = c.IsControlSocketBusy(); });
    return busy;
  }
  talk_base::Thread& thread() { return thread_; }
  EventLog& events() { return events_; }

 private:
  talk_base::Thread thread_;
  EventLog events_;
  std::unique_ptr<PeerConnectionClient> client_;
};

}  // namespace quvo::signalling::testing
