#pragma once
// A least signal for kit objects (sockets, resolver): slots are called in the
// order they were connected, on the thread that emits. Not thread-safe: a
// signal and its slots belong to one thread.
#include <functional>
#include <utility>
#include <vector>

namespace talk_base {

template <class... Args>
class EventSignal {
 public:
  using Slot = std::function<void(Args...)>;

  template <class T>
  void connect(T* object, void (T::*method)(Args...)) {
    slots_.push_back([object, method](Args... args) { (object->*method)(args...); });
  }
  void connect(Slot slot) { slots_.push_back(std::move(slot)); }
  void disconnect_all() { slots_.clear(); }
  bool empty() const { return slots_.empty(); }

  // A slot may connect or disconnect slots, or destroy the signal's owner:
  // the slots are called from a copy, and the caller must not touch the owner
  // afterwards unless it knows it lives (see AsyncSocket).
  void operator()(Args... args) const {
    std::vector<Slot> slots = slots_;
    for (auto& slot : slots) slot(args...);
  }

 private:
  std::vector<Slot> slots_;
};

}  // namespace talk_base
