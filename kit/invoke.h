#pragma once
// Runs a callable on a kit thread and waits for its result (a synchronous
// Send). On the thread itself the callable runs at once. When the thread is
// stopped the callable does not run and a default value is returned.
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/thread.h"

namespace talk_base {

template <class F>
class FunctorMessageHandler : public MessageHandler {
 public:
  explicit FunctorMessageHandler(F& f) : f_(f) {}
  void OnMessage(Message*) override {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f_();
      ran_ = true;
    } else {
      result_.emplace(f_());
    }
  }
  bool ran() const { return ran_ || result_.has_value(); }
  auto TakeResult() { return std::move(*result_); }
  bool HasResult() const { return result_.has_value(); }

 private:
  F& f_;
  bool ran_ = false;
  std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, int, std::invoke_result_t<F&>>>
      result_;
};

template <class F>
auto Invoke(Thread* thread, F f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  FunctorMessageHandler<F> handler(f);
  thread->Send(&handler);
  if constexpr (std::is_void_v<R>) {
    return;
  } else {
    if (handler.HasResult()) return handler.TakeResult();
    return R{};
  }
}

}  // namespace talk_base
