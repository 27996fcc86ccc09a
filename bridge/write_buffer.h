#pragma once
// The outgoing message queue of the browser bridge.
//
// Threads: Push may be called from any thread (senders and the logger's
// observer); Pop runs on the bridge's service thread inside the writable
// callback. Every operation takes the queue's lock; no other lock is taken
// and nothing is logged while it is held.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace quvo::bridge {

class WriteBuffer {
 public:
  virtual ~WriteBuffer() = default;
  // Appends a copy of the message. Returns the number of older messages that
  // were dropped to keep the queue within its bound.
  virtual size_t Push(std::string message) = 0;
  // Takes the oldest message; false when the queue is empty.
  virtual bool Pop(std::string* message) = 0;
  virtual bool HasData() = 0;
};

// First in, first out, bounded in messages: when a push would exceed the
// bound, the oldest messages go (the newest state is what a page needs).
class ListWriteBuffer : public WriteBuffer {
 public:
  explicit ListWriteBuffer(size_t maxMessages);

  size_t Push(std::string message) override;
  bool Pop(std::string* message) override;
  bool HasData() override;

  // Changes the bound; drops the oldest messages beyond it and returns how
  // many went.
  size_t SetMaxMessages(size_t maxMessages);
  size_t size();

 private:
  size_t TrimLocked();

  std::mutex mutex_;
  size_t maxMessages_;
  std::deque<std::string> messages_;
};

}  // namespace quvo::bridge
