#pragma once
// A completion handler kept while its operation is pending on another thread: holds work
// on the handler's executor and posts the handler there, never running it inline.

#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>

#include <tuple>
#include <utility>

namespace qor_sdk::detail {

template <class Handler>
class PendingCompletion {
 public:
  explicit PendingCompletion(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::get_associated_executor(handler_, asio::system_executor())) {}

  Handler& handler() { return handler_; }

  // Posts the handler with `args` to its executor. The arguments and the work travel
  // inside the posted function: if it is destroyed unrun, they are destroyed with it.
  // Nothing of the executor is touched after the post, since the handler may already
  // have run and its execution context be gone by then.
  template <class... Args>
  void post(Args&&... args) {
    auto executor = asio::get_associated_executor(handler_, work_.get_executor());
    asio::post(executor, [handler = std::move(handler_), work = std::move(work_),
                          args = std::make_tuple(std::forward<Args>(args)...)]() mutable {
      std::apply([&](auto&... a) { std::move(handler)(std::move(a)...); }, args);
    });
  }

 private:
  using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
  Handler handler_;
  asio::executor_work_guard<Executor> work_;
};

}  // namespace qor_sdk::detail
