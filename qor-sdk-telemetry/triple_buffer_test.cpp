#include "qor-sdk-telemetry/triple_buffer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/alloc_counter.hpp"

namespace triple_buffer {
namespace {

// One row: a script of steps on an int buffer whose initial slots hold 100, 101, 102
// (values no publication uses, so a read of an unpublished slot shows).
//   pN   publish N
//   wN   publish_with: N added to the previous publication when that is unread, else N
//   uN   read_updated returns N;  u-  returns nothing
//   lN   read_latest returns N;   l-  returns nothing
struct ScriptRow {
  const char* name;
  const char* script;
};

class TripleBufferScript : public ::testing::TestWithParam<ScriptRow> {};

TEST_P(TripleBufferScript, ReadsWhatTheScriptSays) {
  auto [writer, reader] = make(100, 101, 102);
  int last_published = 0;
  std::set<const int*> slots;
  std::istringstream steps(GetParam().script);
  std::string step;
  while (steps >> step) {
    SCOPED_TRACE(step);
    const char op = step[0];
    const std::string arg = step.substr(1);
    if (op == 'p') {
      writer.back_mut() = std::stoi(arg);
      writer.publish();
      last_published = std::stoi(arg);
    } else if (op == 'w') {
      const int n = std::stoi(arg);
      int chosen = 0;
      writer.publish_with([&](bool unread) { return chosen = unread ? last_published + n : n; });
      last_published = chosen;
    } else {
      const int* got = op == 'u' ? reader.read_updated() : reader.read_latest();
      if (arg == "-") {
        EXPECT_EQ(got, nullptr);
      } else {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, std::stoi(arg));
        // The reader's slot is never the one the writer writes next.
        EXPECT_NE(got, &writer.back_mut());
        slots.insert(got);
      }
    }
    slots.insert(&writer.back_mut());
  }
  EXPECT_LE(slots.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Semantics, TripleBufferScript,
    ::testing::Values(
        ScriptRow{"first_read_updated_gets_nothing", "u- u-"},
        ScriptRow{"first_read_latest_gets_nothing", "l- l-"},
        ScriptRow{"updated_returns_a_publication_once", "p1 u1 u- u-"},
        ScriptRow{"latest_returns_the_same_again", "p1 l1 l1 l1"},
        ScriptRow{"updated_sees_only_the_newest_of_several", "p1 p2 p3 u3 u- p4 u4"},
        ScriptRow{"latest_sees_only_the_newest_of_several", "p1 p2 l2 p3 p4 p5 l5 l5"},
        ScriptRow{"no_publish_between_reads", "p7 u7 u- p8 p9 u9 u-"},
        ScriptRow{"publish_with_carries_unread_data", "w1 w2 w4 u7 w8 u8 u- w16 u16"},
        ScriptRow{"publish_with_after_a_take_starts_anew", "w1 u1 w2 u2 w3 w3 u6"},
        ScriptRow{"publish_with_under_latest", "w1 w2 l3 l3 w5 l5"},
        ScriptRow{"long_mixed_sequence", "p1 u1 p2 p3 u3 p4 u4 u- p5 p6 p7 u7 p8 u8 p9 u9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TripleBuffer, ATakeBetweenLoadAndSwapMakesPublishWithChooseAgainOnce) {
  auto [writer, reader] = make(0, 0, 0);
  writer.publish_with([](bool) { return 1; });
  std::vector<bool> seen;
  writer.publish_with([&](bool unread) {
    seen.push_back(unread);
    if (seen.size() == 1) {
      // The reader takes the first publication after the writer has looked at the state.
      const int* taken = reader.read_updated();
      EXPECT_TRUE(taken != nullptr && *taken == 1);
    }
    return unread ? 1 + 2 : 2;
  });
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  const int* got = reader.read_updated();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 2);  // the first call's count went with the take, not into this one
}

TEST(TripleBuffer, SlotValuesNeverMoveOrCopy) {
  // A heap buffer inside a slot stays where it is while its slot changes hands.
  auto [writer, reader] =
      make(std::vector<int>(4, 0), std::vector<int>(4, 0), std::vector<int>(4, 0));
  std::set<const int*> buffers;
  for (int i = 1; i <= 20; ++i) {
    std::vector<int>& back = writer.back_mut();
    back.assign(4, i);
    buffers.insert(back.data());
    writer.publish();
    if (i % 3 == 0) {
      const std::vector<int>* got = reader.read_latest();
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, std::vector<int>(4, i));
      buffers.insert(got->data());
    }
  }
  EXPECT_EQ(buffers.size(), 3u);
}

TEST(TripleBuffer, PublishingAndReadingAllocateNothing) {
  auto [writer, reader] = make(std::array<double, 8>{}, std::array<double, 8>{},
                               std::array<double, 8>{});
  ASSERT_TRUE(testing_support::allocation_counting_available());
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) {
    writer.back_mut().fill(i);
    writer.publish();
    writer.publish_with([&](bool unread) {
      std::array<double, 8> v{};
      v.fill(unread ? 2.0 * i : i);
      return v;
    });
    if (i % 2 == 0) (void)reader.read_updated();
    if (i % 5 == 0) (void)reader.read_latest();
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(TripleBuffer, WriterKeepsPublishingAfterTheReaderIsGone) {
  auto pair = make(0, 0, 0);
  { Reader<int> gone = std::move(pair.reader); }
  for (int i = 0; i < 10; ++i) {
    pair.writer.back_mut() = i;
    pair.writer.publish();
  }
  SUCCEED();
}

// Two threads. Every wait is bounded so that a lost publication fails instead of hanging.
constexpr auto kTimeLimit = std::chrono::seconds(20);
constexpr std::uint64_t kPublications = 200000;

struct Frame {
  std::uint64_t seq = 0;
  std::array<std::uint64_t, 15> body{};
};

void write_frame(Frame& f, std::uint64_t seq) {
  f.seq = seq;
  for (std::size_t i = 0; i < f.body.size(); ++i) f.body[i] = seq * 31 + i;
}

bool whole(const Frame& f) {
  for (std::size_t i = 0; i < f.body.size(); ++i) {
    if (f.body[i] != f.seq * 31 + i) return false;
  }
  return true;
}

class TripleBufferThreaded : public ::testing::TestWithParam<bool> {};

// Each read is a whole frame and never older than the one before; the reader ends on
// the last publication.
TEST_P(TripleBufferThreaded, ReadsAreWholeAndNeverGoBack) {
  const bool latest = GetParam();
  auto [writer, reader] = make(Frame{}, Frame{}, Frame{});
  std::thread producer([&writer = writer] {
    for (std::uint64_t seq = 1; seq <= kPublications; ++seq) {
      write_frame(writer.back_mut(), seq);
      writer.publish();
    }
  });
  std::uint64_t last = 0, reads = 0, torn = 0, backwards = 0;
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  while (last < kPublications && std::chrono::steady_clock::now() < deadline) {
    const Frame* f = latest ? reader.read_latest() : reader.read_updated();
    if (f == nullptr) continue;
    ++reads;
    if (!whole(*f)) ++torn;
    // read_updated only ever returns something newer; read_latest may repeat.
    if (latest ? f->seq < last : f->seq <= last) ++backwards;
    last = f->seq;
  }
  producer.join();
  EXPECT_EQ(last, kPublications);
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(backwards, 0u);
  EXPECT_GT(reads, 0u);
}

INSTANTIATE_TEST_SUITE_P(Readers, TripleBufferThreaded, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "read_latest" : "read_updated");
                         });

// publish_with carries untaken counts forward, so the reader's sum is every publication.
TEST(TripleBufferThreaded, PublishWithLosesNoCount) {
  auto [writer, reader] = make(std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0});
  std::atomic<bool> done{false};
  std::thread producer([&writer = writer, &done] {
    std::uint64_t last_published = 0;
    for (std::uint64_t i = 0; i < kPublications; ++i) {
      std::uint64_t chosen = 0;
      writer.publish_with([&](bool unread) { return chosen = unread ? last_published + 1 : 1; });
      last_published = chosen;
    }
    done.store(true, std::memory_order_release);
  });
  std::uint64_t sum = 0;
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
    if (const std::uint64_t* n = reader.read_updated()) sum += *n;
  }
  producer.join();
  if (const std::uint64_t* n = reader.read_updated()) sum += *n;
  EXPECT_EQ(sum, kPublications);
}

}  // namespace
}  // namespace triple_buffer
