#include "qor-sdk/oneshot.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "qor-sdk/async_test_util.hpp"

namespace qor_sdk {
namespace {

// Counts live instances, so that a value lost or destroyed twice shows.
struct Tracked {
  std::shared_ptr<std::atomic<int>> live;
  int payload = 0;
  Tracked(std::shared_ptr<std::atomic<int>> l, int p) : live(std::move(l)), payload(p) { live->fetch_add(1); }
  Tracked(Tracked&& o) noexcept : live(o.live), payload(o.payload) {
    if (live) live->fetch_add(1);
  }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (live) live->fetch_sub(1);
  }
};

struct Outcome {
  bool ran = false;
  std::error_code ec;
  std::optional<int> payload;
};

template <class Rx>
void receive_into(Rx&& rx, asio::io_context& io, Outcome& out, asio::cancellation_slot slot = {}) {
  std::move(rx).async_receive(asio::bind_cancellation_slot(
      slot, asio::bind_executor(io, [&out](std::error_code ec, std::optional<Tracked> v) {
        out.ran = true;
        out.ec = ec;
        if (v) out.payload = v->payload;
      })));
}

enum class Order { SendFirst, ReceiveFirst, SenderDropped, ReceiverDropped, ReceiveCancelled };

struct Row {
  const char* name;
  Order order;
  bool delivered;           // the receiver got the value
  std::error_code receive;  // what the receive completed with (when it ran)
  bool handed_back;         // send returned the value
};

class Oneshot : public ::testing::TestWithParam<Row> {};

TEST_P(Oneshot, Outcome) {
  const Row& row = GetParam();
  auto live = std::make_shared<std::atomic<int>>(0);
  asio::io_context io;
  Outcome out;
  asio::cancellation_signal cancel;
  std::optional<Tracked> back;
  {
    auto [tx, rx] = make_oneshot<Tracked>();
    switch (row.order) {
      case Order::SendFirst:
        if (auto r = std::move(tx).send(Tracked(live, 7))) back.emplace(std::move(*r));
        receive_into(rx, io, out);
        break;
      case Order::ReceiveFirst:
        receive_into(rx, io, out);
        if (auto r = std::move(tx).send(Tracked(live, 7))) back.emplace(std::move(*r));
        break;
      case Order::SenderDropped:
        receive_into(rx, io, out);
        { auto gone = std::move(tx); }
        break;
      case Order::ReceiverDropped:
        { auto gone = std::move(rx); }
        if (auto r = std::move(tx).send(Tracked(live, 7))) back.emplace(std::move(*r));
        break;
      case Order::ReceiveCancelled:
        receive_into(rx, io, out, cancel.slot());
        cancel.emit(asio::cancellation_type::terminal);
        if (auto r = std::move(tx).send(Tracked(live, 7))) back.emplace(std::move(*r));
        break;
    }
  }
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(out.payload.has_value(), row.delivered);
  if (row.delivered) {
    EXPECT_EQ(*out.payload, 7);
  }
  if (out.ran) {
    EXPECT_EQ(out.ec, row.receive);
  }
  ASSERT_EQ(back.has_value(), row.handed_back);
  if (back) {
    EXPECT_EQ(back->payload, 7);
  }
  back.reset();
  EXPECT_EQ(live->load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Oneshot,
    ::testing::Values(Row{"send_first", Order::SendFirst, true, {}, false},
                      Row{"receive_first", Order::ReceiveFirst, true, {}, false},
                      Row{"sender_dropped", Order::SenderDropped, false, asio::error::broken_pipe, false},
                      Row{"receiver_dropped", Order::ReceiverDropped, false, {}, true},
                      Row{"receive_cancelled", Order::ReceiveCancelled, false,
                          asio::error::operation_aborted, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The receiver goes away on one thread while the value is sent on another: the value is
// either handed back or delivered and discarded, never lost twice or kept.
TEST(OneshotThreaded, ReceiverDroppedDuringASend) {
  auto live = std::make_shared<std::atomic<int>>(0);
  int handed_back = 0;
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = make_oneshot<Tracked>();
    std::atomic<bool> go{false};
    std::thread dropper([&go, rx = std::move(rx)]() mutable {
      while (!go.load()) {
      }
      auto gone = std::move(rx);
    });
    go = true;
    std::optional<Tracked> back = std::move(tx).send(Tracked(live, i));
    dropper.join();
    if (back) {
      ++handed_back;
      EXPECT_EQ(back->payload, i);
    }
  }
  EXPECT_EQ(live->load(), 0);
  (void)handed_back;  // either outcome is correct; both are reached on most machines
}

// A waiting receive is cancelled on its executor's thread while the value is sent from
// another: either the receive completes with the value, or aborted and the value comes
// back to the sender.
TEST(OneshotThreaded, ReceiveCancelledDuringASend) {
  auto live = std::make_shared<std::atomic<int>>(0);
  testing::IoThreads io(1);
  for (int i = 0; i < 500; ++i) {
    auto [tx, rx] = make_oneshot<Tracked>();
    asio::cancellation_signal cancel;
    std::promise<Outcome> result;
    auto outcome = result.get_future();
    testing::Signal waiting;
    asio::post(io.io(), [&, rx = std::move(rx)]() mutable {
      std::move(rx).async_receive(asio::bind_cancellation_slot(
          cancel.slot(), asio::bind_executor(io.io(), [&](std::error_code ec, std::optional<Tracked> v) {
            Outcome o{true, ec, v ? std::optional<int>(v->payload) : std::nullopt};
            result.set_value(o);
          })));
      waiting.raise();
    });
    ASSERT_TRUE(waiting.wait());
    asio::post(io.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    std::optional<Tracked> back = std::move(tx).send(Tracked(live, i));
    ASSERT_TRUE(testing::ready_within(outcome));
    Outcome o = outcome.get();
    if (back) {
      EXPECT_EQ(o.ec, asio::error::operation_aborted);
      EXPECT_FALSE(o.payload);
    } else {
      EXPECT_FALSE(o.ec);
      EXPECT_EQ(o.payload, i);
    }
    // the cancellation handler may still be queued: let it run before `cancel` goes
    testing::Signal drained;
    asio::post(io.io(), [&] { drained.raise(); });
    ASSERT_TRUE(drained.wait());
  }
  EXPECT_EQ(live->load(), 0);
}

}  // namespace
}  // namespace qor_sdk
