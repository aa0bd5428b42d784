// The processor's audio thread against a control thread sharing its context (also run
// under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "qor-processor/processor_test_support.hpp"
#include "qor-processor/realtime_processor.hpp"
#include "testing/support/alloc_counter.hpp"

namespace qor {
namespace {

// Runs one processor under two threads for each model row, a bypass network and a network with a
// VAD head. Setup finishes on the test thread, then the control thread works through the shared
// context and metric reader while the audio thread processes 2000 blocks. The threads only count
// what goes wrong. The audio thread's end stops the control loop, and the totals are checked after
// both joins.
struct ThreadedRow {
  const char* name;
  const char* description;
};

// The audio thread processes blocks of random length while the control thread changes
// level and bypass, requests resets, reads the delay and collects the metric snapshots.
// Every call succeeds with finite output, the delay never moves, and the audio thread
// allocates nothing.
TEST(ProcessorThreaded, ControlThreadChangesParametersWhileAudioProcesses) {
  for (const ThreadedRow& row : {ThreadedRow{"bypass", "bypass"},
                                 ThreadedRow{"dfn", "dfn fft_size=960 hop_size=480 vad=True"}}) {
    SCOPED_TRACE(row.name);
    RealtimeProcessor p = test::processor_for(
        test::writer_storage(row.description, std::string("threaded_") + row.name + ".qormodel"),
        true);
    ASSERT_TRUE(p.initialize(44100, 512, true).ok());
    const std::size_t delay = p.output_delay();
    const SharedProcessorContext context = p.context();
    auto* reader = p.session().metric_reader();
    // Fatal checks come before the threads start: one returning early past a joinable std::thread
    // would terminate the process.
    ASSERT_NE(reader, nullptr);

    std::atomic<bool> audio_done{false};
    std::atomic<std::uint64_t> control_rounds{0};
    std::atomic<std::uint64_t> delay_changes{0};
    std::thread control([&] {
      std::mt19937_64 g(testing_support::test_seed() + 11);
      // Bounds the loop at 60 seconds, so the control thread ends even if the audio thread never
      // sets its flag.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!audio_done.load(std::memory_order_acquire) &&
             std::chrono::steady_clock::now() < deadline) {
        switch (g() % 5) {
          case 0:
            // Picks one of five levels: a draw of 3 gives 3 / 4 = 0.75, and the range is 0 to 1
            // inclusive.
            context->set_parameter(ProcessorContext::kEnhancementLevel,
                                   static_cast<float>(g() % 5) / 4.0f);
            break;
          case 1:
            context->set_parameter(ProcessorContext::kBypass, static_cast<float>(g() % 2));
            break;
          case 2:
            context->request_reset();
            break;
          case 3:
            if (context->audio_delay() != delay) delay_changes.fetch_add(1);
            break;
          default:
            (void)reader->read_updated();
            break;
        }
        control_rounds.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
      }
    });

    // Plain integers suffice because only the audio thread writes them and the test reads them
    // after join().
    std::uint64_t allocations = 0;
    std::uint64_t failures = 0;
    std::uint64_t non_finite = 0;
    std::thread audio([&] {
      const std::vector<std::size_t> lengths = test::block_lengths(2000 * 256, 512, true, 12);
      const std::vector<float> x = test::random_signal(512, 13, 0.5f);
      std::vector<float> block(512);
      // Built after the vectors, so their setup allocations come before the counted stretch.
      testing_support::AllocationCounter counter;
      for (std::size_t i = 0; i < 2000; ++i) {
        const std::size_t n = lengths[i % lengths.size()];
        // Refills the block each round, since it is processed in place and would otherwise carry
        // the previous output back in.
        std::copy(x.begin(), x.begin() + n, block.begin());
        if (!p.process({block.data(), n}).ok()) ++failures;
        for (std::size_t k = 0; k < n; ++k) non_finite += std::isfinite(block[k]) ? 0 : 1;
      }
      allocations = counter.count();
      audio_done.store(true, std::memory_order_release);
    });
    audio.join();
    control.join();

    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(non_finite, 0u);
    EXPECT_EQ(delay_changes.load(), 0u);
    EXPECT_GT(control_rounds.load(), 0u);
    if (testing_support::allocation_counting_available()) EXPECT_EQ(allocations, 0u);
  }
}

}  // namespace
}  // namespace qor
