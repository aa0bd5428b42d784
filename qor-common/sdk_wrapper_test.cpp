/*
 * Checks that a wrapper cell keeps the first id it accepts and that each id below the count maps
 * to its text. The table-driven cases feed a fresh cell a sequence of ids and compare both get()
 * and empty(), because an unset cell and one holding id 0 both read as C. The threaded case
 * releases writers and readers through one atomic flag and judges the readings after the joins.
 */
#include "qor-common/sdk_wrapper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using qor_common::SdkWrapper;
using qor_common::SdkWrapperCell;

TEST(SdkWrapper, EveryIdHasItsText) {
  // Indexed by numeric id, so the order must follow the enum; a larger SDK_WRAPPER_COUNT needs a
  // new entry here, or the loop reads past the array.
  const char* const texts[] = {"c",
                               "cpp",
                               "rs",
                               "py",
                               "node",
                               "wasm",
                               "pipecat",
                               "livekit",
                               "qor-livekit-py",
                               "qor-livekit-node"};
  for (std::uint32_t id = 0; id < qor_common::SDK_WRAPPER_COUNT; ++id) {
    // A fresh cell per id: a reused one would stay at 0.
    SdkWrapperCell cell;
    cell.set(id);
    EXPECT_EQ(qor_common::sdk_wrapper_text(cell.get()), texts[id]) << "id " << id;
  }
}

struct CellCase {
  const char* name;
  std::vector<std::uint32_t> settings;
  SdkWrapper expected;
  bool empty;
};

class SdkWrapperCellSettings : public ::testing::TestWithParam<CellCase> {};

TEST_P(SdkWrapperCellSettings, FirstAcceptedIdWins) {
  SdkWrapperCell cell;
  for (std::uint32_t id : GetParam().settings) cell.set(id);
  EXPECT_EQ(cell.get(), GetParam().expected);
  EXPECT_EQ(cell.empty(), GetParam().empty);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SdkWrapperCellSettings,
    ::testing::Values(CellCase{"never_set", {}, SdkWrapper::C, true},
                      CellCase{"py_then_rs", {3, 2}, SdkWrapper::Py, false},
                      CellCase{"out_of_range_then_rs", {10, 2}, SdkWrapper::Rs, false},
                      CellCase{
                          "only_out_of_range", {10, UINT32_MAX, 4000000000u}, SdkWrapper::C, true},
                      CellCase{"c_counts_as_set", {0, 9}, SdkWrapper::C, false},
                      CellCase{"last_id", {9, 0}, SdkWrapper::QorLivekitNode, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Writers race to set different ids while readers watch: exactly one id is stored and a
// reader never sees anything but the empty cell or that id.
TEST(SdkWrapperCellThreaded, OneIdIsStoredAndReadersSeeOnlyIt) {
  for (int round = 0; round < 20; ++round) {
    SdkWrapperCell cell;
    std::atomic<bool> go{false};
    // Each reader appends to its own vector, so the readers need no lock.
    std::vector<std::vector<SdkWrapper>> seen(2);
    std::vector<std::thread> threads;
    // Ids start at 1 because the readers record an empty cell as C, which is id 0.
    for (std::uint32_t id = 1; id <= 6; ++id) {
      threads.emplace_back([&, id] {
        while (!go.load(std::memory_order_acquire)) {
        }
        cell.set(id);
      });
    }
    for (auto& s : seen) {
      threads.emplace_back([&] {
        while (!go.load(std::memory_order_acquire)) {
        }
        for (int i = 0; i < 200; ++i) s.push_back(cell.empty() ? SdkWrapper::C : cell.get());
      });
    }
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    ASSERT_FALSE(cell.empty());
    const SdkWrapper stored = cell.get();
    for (const auto& s : seen) {
      for (SdkWrapper w : s) ASSERT_TRUE(w == SdkWrapper::C || w == stored);
    }
  }
}

}  // namespace
