/*
 * Checks the thread count rules, the start and stop of workers, the once-built cell and the order
 * in which jobs run, using real platform threads. The threads are detached and cannot be joined,
 * so the tests learn of progress through signals, atomic counters and polling. Jobs capture locals
 * of the test by reference, which is why a test waits for its last job before it reads the results
 * or returns. The cell tests delete the pool they obtained, since the cell itself does not free
 * it.
 */
#include "qor-sdk/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "qor-sdk-telemetry/platform_thread.hpp"
#include "qor-sdk/async_fatal.hpp"
#include "qor-sdk/async_test_util.hpp"

namespace qor_sdk {
namespace {

using testing::Signal;

struct CountRow {
  const char* name;
  const char* value;  // null: unset
  std::optional<std::uint64_t> online;
  std::size_t expected;
};

class ThreadPoolCount : public ::testing::TestWithParam<CountRow> {};

TEST_P(ThreadPoolCount, FromEnvironmentValue) {
  const CountRow& row = GetParam();
  EXPECT_EQ(processing_thread_count(row.value, row.online), row.expected);
}

// The rows around the limits differ in kind: 18446744073709551615 still parses and is clamped to
// 65535, while 18446744073709551616 does not fit 64 bits, counts as invalid and falls back to the
// 12 online processors.
INSTANTIATE_TEST_SUITE_P(
    Table, ThreadPoolCount,
    ::testing::Values(CountRow{"four", "4", 12, 4}, CountRow{"plus_four", "+4", 12, 4},
                      CountRow{"leading_zeros", "0004", 12, 4}, CountRow{"seven", "007", 12, 7},
                      CountRow{"zero", "0", 12, 12}, CountRow{"empty", "", 12, 12},
                      CountRow{"lone_plus", "+", 12, 12}, CountRow{"minus", "-4", 12, 12},
                      CountRow{"space_before", " 4", 12, 12}, CountRow{"space_after", "4 ", 12, 12},
                      CountRow{"suffix", "4x", 12, 12}, CountRow{"two_plus", "++4", 12, 12},
                      CountRow{"not_utf8", "\xff", 12, 12},
                      CountRow{"above_u64", "18446744073709551616", 12, 12},
                      CountRow{"above_u64_many", "99999999999999999999", 12, 12},
                      CountRow{"hundred_thousand", "100000", 12, 65535},
                      CountRow{"u64_max", "18446744073709551615", 12, 65535},
                      CountRow{"clamp_edge", "65535", 12, 65535},
                      CountRow{"unset", nullptr, 12, 12},
                      CountRow{"unset_online_unknown", nullptr, std::nullopt, 1},
                      CountRow{"unset_online_zero", nullptr, 0, 1},
                      CountRow{"invalid_online_unknown", "x", std::nullopt, 1},
                      CountRow{"online_above_clamp", nullptr, 70000, 65535}),
    [](const auto& info) { return std::string(info.param.name); });

// Records what each thread start asked for and forwards to the platform layer;
// fails the start with index `fail_at`.
struct RecordingSpawner {
  struct Log {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::size_t>> starts;
    std::atomic<int> ended{0};
  };
  // Held through a shared_ptr because the thread bodies copy it: a detached worker may add to
  // `ended` after the test and its spawner are gone.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // No start reaches this index, so by default none is made to fail.
  std::size_t fail_at = SIZE_MAX;

  ThreadPool::Spawner spawner() const {
    return [log = log, fail_at = fail_at](const std::string& name, std::size_t stack,
                                          std::function<void()> body) {
      std::size_t index;
      {
        // The index is taken and the entry appended under one lock, so that each start gets an
        // index matching its place in the log.
        std::lock_guard lock(log->mutex);
        index = log->starts.size();
        log->starts.emplace_back(name, stack);
      }
      // The refused start is already logged at this point: with fail_at = 2 the log ends with
      // three entries although only two threads run.
      if (index == fail_at) return false;
      return qor_sdk_telemetry::platform::spawn_detached(name, stack, [log, body = std::move(body)] {
        body();
        // Reached only when the worker loop has returned, so `ended` counts workers that have
        // really left, not merely been told to stop.
        log->ended.fetch_add(1);
      });
    };
  }
};

TEST(ThreadPoolBuild, NamesThreadsByIndexWithTwoMebibyteStacks) {
  RecordingSpawner spawn;
  auto built = ThreadPool::build(4, spawn.spawner());
  ASSERT_TRUE(built.ok()) << built.error();
  ThreadPool& pool = *built.value();
  EXPECT_EQ(pool.thread_count(), 4u);
  {
    std::lock_guard lock(spawn.log->mutex);
    ASSERT_EQ(spawn.log->starts.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(spawn.log->starts[i].first, "qor-processing-thread-" + std::to_string(i));
      EXPECT_EQ(spawn.log->starts[i].second, 2u * 1024 * 1024);
    }
  }
  // The system keeps the first 15 bytes of the name.
  std::string seen;
  Signal ran;
  pool.spawn(Job([&] {
    seen = qor_sdk_telemetry::platform::current_thread_name();
    ran.raise();
  }));
  ASSERT_TRUE(ran.wait());
  // The first 15 bytes are "qor-processing-", which drops the index, so the comparison holds
  // whichever of the four workers took the job.
  EXPECT_EQ(seen, std::string("qor-processing-thread-0").substr(0, 15));
}

TEST(ThreadPoolBuild, FailedStartStopsTheStartedThreadsAndNamesTheCause) {
  RecordingSpawner spawn;
  spawn.fail_at = 2;
  auto built = ThreadPool::build(4, spawn.spawner());
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().find("qor-processing-thread-2"), std::string::npos) << built.error();
  {
    std::lock_guard lock(spawn.log->mutex);
    EXPECT_EQ(spawn.log->starts.size(), 3u);  // no start after the failure
  }
  // Polls for up to 3000 * 10 ms = 30 s, because the two started workers end at their own pace
  // after build() has returned. Leaving the loop early on success keeps the usual run short.
  for (int i = 0; i < 3000 && spawn.log->ended.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(spawn.log->ended.load(), 2);
}

TEST(PoolCellThreaded, FailedBuildLeavesTheCellEmptyAndIsRetried) {
  int builds = 0;
  detail::PoolCell cell([&]() -> qor_common::Result<std::unique_ptr<ThreadPool>, std::string> {
    if (++builds == 1) return qor_common::unexpected(std::string("no threads today"));
    return ThreadPool::build(1, &qor_sdk_telemetry::platform::spawn_detached);
  });
  try {
    cell.get();
    FAIL() << "the first build must fail";
  } catch (const AsyncFatalError& e) {
    EXPECT_STREQ(e.what(), "failed to build qor thread pool: no threads today");
  }
  // The failed first build stored nothing, so this call runs the builder again. The call after it
  // must find the stored pool, which keeps `builds` at 2.
  ThreadPool& pool = cell.get();
  EXPECT_EQ(&cell.get(), &pool);
  EXPECT_EQ(builds, 2);
  // The cell keeps the pointer after this, so no get() may follow.
  delete &pool;  // a test cell's pool, unlike the global one
}

TEST(PoolCellThreaded, ConcurrentFirstCallersBuildOnePool) {
  std::atomic<int> builds{0};
  detail::PoolCell cell([&] {
    builds.fetch_add(1);
    // Keeps the first build going long enough for other callers to arrive at the empty cell and
    // wait on its mutex.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ThreadPool::build(1, &qor_sdk_telemetry::platform::spawn_detached);
  });
  std::vector<ThreadPool*> seen(16);
  std::vector<std::thread> callers;
  // Each caller writes its own slot and the vector is not resized, so the slots need no lock; the
  // joins below make the writes visible to this thread.
  for (auto& slot : seen) callers.emplace_back([&cell, &slot] { slot = &cell.get(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (ThreadPool* p : seen) EXPECT_EQ(p, seen[0]);
  delete seen[0];
}

// Many submitters at once: every job runs exactly once, on a pool thread; with one
// worker, each submitter's jobs start in its own submission order.
class ThreadPoolThreaded : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ThreadPoolThreaded, ManySubmittersEveryJobRunsExactlyOnce) {
  const std::size_t workers = GetParam();
  auto built = ThreadPool::build(workers, &qor_sdk_telemetry::platform::spawn_detached);
  ASSERT_TRUE(built.ok());
  ThreadPool& pool = *built.value();
  constexpr int kSubmitters = 8;
  constexpr int kJobs = 400;

  std::mutex mutex;
  std::vector<std::pair<int, int>> started;  // (submitter, sequence) in start order
  std::set<std::thread::id> submitter_threads;
  std::atomic<bool> ran_on_submitter{false};
  Signal all_done;
  // Starts at 8 * 400 = 3200 and is lowered once by each job.
  std::atomic<int> remaining{kSubmitters * kJobs};

  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      // Taken on the submitting thread and copied into the jobs, which compare it with the thread
      // they run on.
      const auto me = std::this_thread::get_id();
      for (int j = 0; j < kJobs; ++j) {
        pool.spawn(Job([&, s, j, me] {
          if (std::this_thread::get_id() == me) ran_on_submitter = true;
          {
            std::lock_guard lock(mutex);
            started.emplace_back(s, j);
          }
          // fetch_sub returns the value before the subtraction, so exactly one job sees 1. Each
          // job records itself first, so `started` is complete when the signal is raised.
          if (remaining.fetch_sub(1) == 1) all_done.raise();
        }));
      }
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(all_done.wait());

  std::lock_guard lock(mutex);
  ASSERT_EQ(started.size(), std::size_t(kSubmitters * kJobs));
  std::map<int, std::vector<int>> per_submitter;
  for (auto [s, j] : started) per_submitter[s].push_back(j);
  for (auto& [s, seqs] : per_submitter) {
    std::vector<int> sorted = seqs;
    std::sort(sorted.begin(), sorted.end());
    for (int j = 0; j < kJobs; ++j) {
      // Once sorted, the numbers must equal their positions: a repeat such as 0, 1, 1 fails at j =
      // 2, and a gap such as 0, 2 fails at j = 1.
      ASSERT_EQ(sorted[j], j) << "submitter " << s;  // exactly once
    }
    // With several workers, two jobs can leave the queue in order and still reach the recording
    // mutex the other way round, so the recorded order is compared only for a single worker.
    if (workers == 1) {
      EXPECT_EQ(seqs, sorted) << "submitter " << s;  // FIFO start
    }
  }
  EXPECT_FALSE(ran_on_submitter.load());
}

INSTANTIATE_TEST_SUITE_P(Workers, ThreadPoolThreaded, ::testing::Values(1, 4));

// Jobs queued while every worker is busy start in submission order.
TEST(ThreadPoolThreaded, QueuedJobsStartInSubmissionOrder) {
  auto built = ThreadPool::build(1, &qor_sdk_telemetry::platform::spawn_detached);
  ASSERT_TRUE(built.ok());
  ThreadPool& pool = *built.value();
  Signal release;
  Signal busy;
  // Occupies the only worker until `release` is raised, so that the 100 jobs submitted below pile
  // up in the queue.
  pool.spawn(Job([&] {
    busy.raise();
    release.wait();
  }));
  ASSERT_TRUE(busy.wait());
  std::mutex mutex;
  std::vector<int> order;
  Signal done;
  for (int i = 0; i < 100; ++i) {
    pool.spawn(Job([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      if (i == 99) done.raise();
    }));
  }
  release.raise();
  ASSERT_TRUE(done.wait());
  // Job 99 raises `done` while it still holds the mutex, so this lock also waits until that job
  // has let go of it.
  std::lock_guard lock(mutex);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(ThreadPoolThreaded, GlobalPoolIsOneInstance) {
  ThreadPool* seen[8] = {};
  std::vector<std::thread> callers;
  for (auto& slot : seen) callers.emplace_back([&slot] { slot = &get_global_thread_pool(); });
  for (auto& t : callers) t.join();
  for (ThreadPool* p : seen) EXPECT_EQ(p, seen[0]);
  // Holds whatever the environment says, since the thread count never falls below 1.
  EXPECT_GE(seen[0]->thread_count(), 1u);
}

}  // namespace
}  // namespace qor_sdk
