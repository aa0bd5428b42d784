/*
 * Checks that an executor starts once under concurrent callers and keeps its first outcome, that
 * its thread runs tasks in order, and that long thread names are cut. Values cross back from other
 * threads through promises. The cell tests inject CountingSpawner, which reaches the failure paths
 * without touching the process-wide executor.
 */
#include "qor-sdk-telemetry/telemetry_executor.hpp"

#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qor-sdk-telemetry/platform_thread.hpp"

namespace qor_sdk_telemetry {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;

// Runs `f` on the executor and waits (bounded) for its result.
template <class F>
auto run_on(SharedTelemetryExecutor& ex, F f) -> decltype(f()) {
  auto p = std::make_shared<std::promise<decltype(f())>>();
  auto fut = p->get_future();
  // f is captured by reference, which holds because this frame stays in get() until the task is
  // done with it.
  asio::post(ex.handle(), [p, &f] { p->set_value(f()); });
  EXPECT_EQ(fut.wait_for(kWait), std::future_status::ready);
  return fut.get();
}

std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
#if defined(__linux__)
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // Each entry under /proc/self/task is one thread of this process; getline drops the newline
    // that ends its comm file.
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name ? 1 : 0;
  }
#endif
  return n;
}

// The only test that touches the process-wide executor: concurrent first users get one
// executor and one thread.
TEST(SharedTelemetryExecutor, ConcurrentFirstCallsShareOneThreadThatRunsTasks) {
  constexpr int kCallers = 8;
  std::atomic<int> ready{0};
  std::vector<SharedTelemetryExecutor*> got(kCallers, nullptr);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Each caller spins until all eight have arrived, so the first calls to global() compete
      // instead of running one after another.
      ready.fetch_add(1);
      while (ready.load() < kCallers) std::this_thread::yield();
      auto r = SharedTelemetryExecutor::global();
      // Each thread writes its own slot, so no lock is needed; the joins make the writes visible
      // here.
      got[i] = r.ok() ? r.value() : nullptr;
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_NE(got[0], nullptr);
  for (SharedTelemetryExecutor* e : got) EXPECT_EQ(e, got[0]);
  auto again = SharedTelemetryExecutor::global();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), got[0]);

  SharedTelemetryExecutor& ex = *got[0];
  EXPECT_EQ(ex.live_handles()->load(), 0u);
  EXPECT_EQ(ex.running_tasks()->load(), 0u);
  EXPECT_NE(run_on(ex, [] { return std::this_thread::get_id(); }), std::this_thread::get_id());
  EXPECT_EQ(run_on(ex, [] { return platform::current_thread_name(); }), "qor-telemetry");
#if defined(__linux__)
  EXPECT_EQ(threads_named("qor-telemetry"), 1u);
  // The query describes the thread it runs on, so it is posted to the executor. If it fails, size
  // stays 0 and the comparison below fails.
  const std::size_t stack = run_on(ex, [] {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    return size;
  });
  EXPECT_EQ(stack, SharedTelemetryExecutor::kStackBytes);
#endif

  // Tasks run one at a time in order; a task that throws loses only itself.
  std::vector<int> order;
  asio::post(ex.handle(), [&] { order.push_back(1); });
  asio::post(ex.handle(), [] { throw std::runtime_error("task failure"); });
  asio::post(ex.handle(), [&] { order.push_back(2); });
  // This read is queued behind the three tasks above, so both pushes are done when it runs, and
  // order needs no lock.
  EXPECT_EQ(run_on(ex, [&] { return order; }), (std::vector<int>{1, 2}));
}

// Spawners standing in for the platform layer, to reach each failure of a start.
struct CountingSpawner {
  enum class Mode { Refuse, DropBody, Run };
  Mode mode;
  // The cell stores a copy of the spawner; the shared counter lets the test's own copy see the
  // calls made through it.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  bool operator()(const std::string&, std::size_t stack, std::function<void()> body) const {
    calls->fetch_add(1);
    switch (mode) {
      case Mode::Refuse:
        return false;
      case Mode::DropBody:  // the thread ends before reporting
        // A real thread starts with an empty body, while the one passed in is destroyed unrun
        // along with the promise it holds. The future in start() then reports a broken promise,
        // which becomes ExecutorStart.
        return platform::spawn_detached("qor-test-drop", stack, [] {});
      case Mode::Run:
        return platform::spawn_detached("qor-test-exec", stack, std::move(body));
    }
    return false;
  }
};

TEST(ExecutorCell, FailedStartIsKeptAndNeverRetried) {
  for (auto mode : {CountingSpawner::Mode::Refuse, CountingSpawner::Mode::DropBody}) {
    CountingSpawner spawner{mode};
    detail::ExecutorCell cell(spawner);
    constexpr int kCallers = 6;
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        auto r = cell.get();
        if (!r.ok() && r.error() == TelemetryError::ExecutorStart) failures.fetch_add(1);
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), kCallers);
    auto later = cell.get();
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), TelemetryError::ExecutorStart);
    // Six threaded calls and the later one make seven get() calls per mode, yet the counter stays
    // at 1.
    EXPECT_EQ(spawner.calls->load(), 1) << "a failed start is attempted once";
  }
}

TEST(ExecutorCell, SuccessfulStartIsKept) {
  CountingSpawner spawner{CountingSpawner::Mode::Run};
  // Leaked like the global one: its thread runs until the process exits.
  static auto* cell = new detail::ExecutorCell(spawner);
  auto first = cell->get();
  ASSERT_TRUE(first.ok());
  auto second = cell->get();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(spawner.calls->load(), 1);
  // The name comes from the Run case, not kThreadName, which shows that the injected spawner made
  // this thread.
  EXPECT_EQ(run_on(*first.value(), [] { return platform::current_thread_name(); }), "qor-test-exec");
}

TEST(PlatformThread, LongNamesAreCutToFifteenBytes) {
  struct Row {
    std::string name;
    std::string seen;
  };
  // The rows lie below, at and above the limit: 13 bytes pass whole, 15 still fit, and 24 are cut
  // to the first 15, leaving the trailing hyphen.
  const Row rows[] = {
      {"qor-telemetry", "qor-telemetry"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"qor-processing-thread-12", "qor-processing-"},
  };
  for (const Row& row : rows) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    // A detached thread cannot be joined, so the closure holds its own share of the promise, which
    // stays valid even if an assertion leaves the test early.
    ASSERT_TRUE(platform::spawn_detached(row.name, 256 * 1024, [p] { p->set_value(platform::current_thread_name()); }));
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(f.get(), row.seen);
  }
}

}  // namespace
}  // namespace qor_sdk_telemetry
