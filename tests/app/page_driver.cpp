/*
 * Connects a WebSocket client to the bridge, retrying every 50 ms until the deadline. It then
 * starts a reader thread that polls Receive in 20 ms slices under socketMutex_ and passes each
 * message to Received. The reader stops on stop_ or when either side closes the socket, then wakes
 * Page's waiters. Close joins the reader before closing the socket.
 */
#include "tests/app/page_driver.h"

namespace bm::test {
namespace {

constexpr auto kReceiveSlice = std::chrono::milliseconds(20);

}  // namespace

PageDriver::~PageDriver() { Close(); }

bool PageDriver::Connect(int port, const std::string& origin, std::chrono::milliseconds timeout) {
  // Joins any earlier reader, so a reconnect never leaves two readers on the same client.
  Close();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = false;
  while (!(ok = client_.Connect(port, "quvo-protocol", origin)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ok) return false;
  stop_ = false;
  reader_ = std::thread(&PageDriver::ReadLoop, this);
  return true;
}

void PageDriver::Close() {
  stop_ = true;
  // Joined before taking the lock, because the reader needs the lock to finish its current slice.
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> lock(socketMutex_);
  client_.Close();
}

bool PageDriver::connected() {
  std::lock_guard<std::mutex> lock(socketMutex_);
  return client_.connected() && !client_.closedByPeer();
}

void PageDriver::ReadLoop() {
  while (!stop_.load()) {
    std::optional<std::string> message;
    {
      std::lock_guard<std::mutex> lock(socketMutex_);
      if (!client_.connected() || client_.closedByPeer()) break;
      message = client_.Receive(kReceiveSlice);
    }
    if (message) {
      Received(*message);
    } else {
      // Leave the socket's lock to the test's thread for a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The waits would otherwise sit until their timeout for messages that can no longer arrive.
  WakeWaiters();
}

bool PageDriver::SendRaw(const std::string& text) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  return client_.connected() && client_.SendText(text);
}

}  // namespace bm::test
