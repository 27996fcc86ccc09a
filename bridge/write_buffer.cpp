/*
 * Implements the bounded first-in, first-out queue of outgoing texts, with every member taking one
 * mutex; Push and SetMaxMessages both end in TrimLocked, which drops the oldest messages until the
 * bound holds and reports how many went.
 */
#include "bridge/write_buffer.h"

#include <algorithm>
#include <utility>

namespace quvo::bridge {

// A bound of 0 is raised to 1, so the newest message always survives a push.
ListWriteBuffer::ListWriteBuffer(size_t maxMessages) : maxMessages_(std::max<size_t>(maxMessages, 1)) {}

size_t ListWriteBuffer::Push(std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(std::move(message));
  return TrimLocked();
}

bool ListWriteBuffer::Pop(std::string* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (messages_.empty()) return false;
  *message = std::move(messages_.front());
  messages_.pop_front();
  return true;
}

bool ListWriteBuffer::HasData() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !messages_.empty();
}

size_t ListWriteBuffer::SetMaxMessages(size_t maxMessages) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxMessages_ = std::max<size_t>(maxMessages, 1);
  return TrimLocked();
}

size_t ListWriteBuffer::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

// Called with the mutex held; it pops from the front, so the oldest messages go first.
size_t ListWriteBuffer::TrimLocked() {
  size_t dropped = 0;
  while (messages_.size() > maxMessages_) {
    messages_.pop_front();
    ++dropped;
  }
  return dropped;
}

}  // namespace quvo::bridge
