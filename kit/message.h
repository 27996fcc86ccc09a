#pragma once
// Kit messages: a handler, an id and owned data.
#include <cstdint>
#include <list>
#include <memory>
#include <utility>

namespace talk_base {

class MessageData {
 public:
  MessageData() = default;
  virtual ~MessageData() = default;
};

// Data holding one value.
template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(T data) : data_(std::move(data)) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

 private:
  T data_;
};

class MessageHandler;

constexpr uint32_t MQID_ANY = static_cast<uint32_t>(-1);

struct Message {
  MessageHandler* phandler = nullptr;
  uint32_t message_id = 0;
  // Owned by the message: freed after OnMessage returns unless the handler
  // takes it (pdata.release()), and freed by Clear or when the thread stops.
  std::unique_ptr<MessageData> pdata;
};

using MessageList = std::list<Message>;

class MessageHandler {
 public:
  virtual void OnMessage(Message* msg) = 0;

 protected:
  MessageHandler() = default;
  // Removes this handler's pending messages from every thread, so that none
  // is delivered to a destroyed object.
  virtual ~MessageHandler();
};

}  // namespace talk_base
