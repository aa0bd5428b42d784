#pragma once
// A one-shot channel: one sender, one receiver, at most one value.
//  - the sender dropped without sending: the receiver completes with
//    asio::error::broken_pipe;
//  - the receiver dropped (or its wait cancelled, which drops it): a send fails and
//    hands the value back to the sender.
// Receiving completes on the receiver's executor with void(std::error_code,
// std::optional<T>); the value travels inside the posted completion, so a completion
// destroyed unrun destroys the value with it.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "qor-sdk/async_completion.hpp"

namespace qor_sdk {

namespace detail {

template <class T>
class OneshotWaiter {
 public:
  virtual ~OneshotWaiter() = default;
  virtual void complete(std::error_code ec, std::optional<T> value) = 0;
};

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;  // sent, not yet received
  bool sender_dropped = false;
  bool receiver_dropped = false;
  std::unique_ptr<OneshotWaiter<T>> waiter;

  // The receiver goes away: a stored value is discarded, a pending wait ends aborted.
  void drop_receiver() {
    std::optional<T> discarded;
    std::unique_ptr<OneshotWaiter<T>> waiting;
    {
      std::lock_guard lock(mutex);
      receiver_dropped = true;
      if (value) discarded.emplace(std::move(*value));
      value.reset();
      waiting = std::move(waiter);
    }
    if (waiting) waiting->complete(asio::error::operation_aborted, std::nullopt);
  }
};

template <class T>
struct CancelOneshotReceive {
  std::weak_ptr<OneshotState<T>> state;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto s = state.lock()) s->drop_receiver();
  }
};

template <class T, class Handler>
class OneshotReceive final : public OneshotWaiter<T> {
 public:
  OneshotReceive(Handler handler, const std::shared_ptr<OneshotState<T>>& state)
      : completion_(std::move(handler)) {
    auto slot = asio::get_associated_cancellation_slot(completion_.handler());
    if (slot.is_connected()) slot.template emplace<CancelOneshotReceive<T>>(state);
  }
  void complete(std::error_code ec, std::optional<T> value) override {
    completion_.post(ec, std::move(value));
  }

 private:
  PendingCompletion<Handler> completion_;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) = delete;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  ~OneshotSender() {
    if (!state_) return;
    std::unique_ptr<detail::OneshotWaiter<T>> waiting;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_dropped = true;
      waiting = std::move(state_->waiter);
    }
    if (waiting) waiting->complete(asio::error::broken_pipe, std::nullopt);
  }

  // Sends the one value. Empty when it was delivered; the value itself, handed back,
  // when the receiver is gone.
  std::optional<T> send(T value) && {
    std::shared_ptr<detail::OneshotState<T>> state = std::move(state_);
    std::unique_ptr<detail::OneshotWaiter<T>> waiting;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_dropped) return std::optional<T>(std::move(value));
      if (!state->waiter) {
        state->value.emplace(std::move(value));
        return std::nullopt;
      }
      waiting = std::move(state->waiter);
    }
    waiting->complete({}, std::optional<T>(std::move(value)));
    return std::nullopt;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;

  ~OneshotReceiver() {
    if (state_) state_->drop_receiver();
  }

  // Waits for the value; consumes the receiver. Cancelling the wait drops the
  // receiver, so that a later send hands its value back.
  template <class Token>
  auto async_receive(Token&& token) && {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::OneshotState<T>> state) {
          using Receive = detail::OneshotReceive<T, decltype(handler)>;
          auto receive = std::make_unique<Receive>(std::move(handler), state);
          std::optional<T> ready;
          bool broken = false;
          {
            std::lock_guard lock(state->mutex);
            if (state->value) {
              ready.emplace(std::move(*state->value));
              state->value.reset();
            } else if (state->sender_dropped) {
              broken = true;
            } else {
              state->waiter = std::move(receive);
              return;
            }
          }
          if (ready) {
            receive->complete({}, std::move(ready));
          } else if (broken) {
            receive->complete(asio::error::broken_pipe, std::nullopt);
          }
        },
        token, std::move(state_));
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace qor_sdk
