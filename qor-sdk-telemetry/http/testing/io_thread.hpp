#pragma once
// Test-only: an io_context running on its own thread, as the telemetry thread runs one,
// with a bounded way to run code there.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace qor_http::testing {

class IoThread {
 public:
  static constexpr std::chrono::seconds kWait{20};

  IoThread() : thread_([this] { io_.run(); }) {}
  // Stops once the queued work is done; call stop() first to release objects made on
  // the thread.
  ~IoThread() { stop(); }

  void stop() {
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context& io() { return io_; }

  // Runs `f` on the thread and waits for it (bounded; a timeout fails the test).
  template <class F>
  void run(F f) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    asio::post(io_, [&f, done] {
      f();
      done->set_value();
    });
    ASSERT_EQ(finished.wait_for(kWait), std::future_status::ready);
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace qor_http::testing
