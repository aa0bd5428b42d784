/*
 * Tests the support code itself: the allocation counter, the .npy functions, the Python runner and
 * the aligned file reader. The counter tests bracket a piece of work with an AllocationCounter and
 * publish pointers through one volatile global. The file tests each work in their own fresh
 * directory, and the two that run Python write their script there first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "testing/support/alloc_counter.hpp"
#include "testing/support/support.hpp"

namespace {

using testing_support::AllocationCounter;

// Keeps the optimiser from removing an allocation whose result is unused.
void* volatile g_sink;

TEST(AllocationCounter, CountsEveryKindOfAllocation) {
  ASSERT_TRUE(testing_support::allocation_counting_available());
  struct Row {
    const char* name;
    void (*allocate)();
  };
  const Row rows[] = {
      {"malloc", [] { g_sink = std::malloc(16); std::free(g_sink); }},
      {"calloc", [] { g_sink = std::calloc(4, 4); std::free(g_sink); }},
      {"aligned_alloc", [] { g_sink = std::aligned_alloc(64, 64); std::free(g_sink); }},
      {"new", [] { auto* p = new int(3); g_sink = p; delete p; }},
      {"new[]", [] { auto* p = new float[9]; g_sink = p; delete[] p; }},
      {"vector", [] { std::vector<int> v(100); g_sink = v.data(); }},
      {"unique_ptr", [] { auto p = std::make_unique<double>(1.0); g_sink = p.get(); }},
  };
  for (const auto& row : rows) {
    AllocationCounter counter;
    row.allocate();
    // A lower bound, since an implementation may allocate more than once for one row.
    EXPECT_GE(counter.count(), 1u) << row.name;
  }
}

TEST(AllocationCounter, SeesNothingWhenNothingAllocates) {
  // Allocated before the counter exists, so it does not add to the count.
  std::vector<float> buffer(1024, 1.0f);
  AllocationCounter counter;
  float sum = 0;
  for (int i = 0; i < 1000; ++i) sum += buffer[i % buffer.size()];
  buffer[0] = sum;
  EXPECT_EQ(counter.count(), 0u);
}

TEST(AllocationCounter, ResetStartsAgain) {
  AllocationCounter counter;
  g_sink = std::malloc(8);
  std::free(g_sink);
  // Proves there is something to clear; otherwise the zero after reset would show nothing.
  ASSERT_GE(counter.count(), 1u);
  counter.reset();
  EXPECT_EQ(counter.count(), 0u);
}

TEST(Npy, RoundTripsThroughNumPy) {
  const std::string dir = testing_support::fresh_dir("npy_round_trip");
  const std::vector<float> values = {1.5f, -2.0f, 3.25f, 0.0f, 7.0f, -0.125f};
  testing_support::save_npy(dir + "/in.npy", {2, 3}, values.data());
  const std::string script = dir + "/double.py";
  {
    std::ofstream out(script);
    // The assert turns a wrong header from save_npy into a non-zero exit status. The copy after .T
    // puts the transposed array back in C order; without it NumPy would save Fortran order, which
    // load_npy rejects.
    out << "import sys, numpy as np\n"
           "a = np.load(sys.argv[1])\n"
           "assert a.shape == (2, 3) and a.dtype == np.float32, (a.shape, a.dtype)\n"
           "np.save(sys.argv[2], (a * 2).T.copy())\n";
  }
  ASSERT_EQ(testing_support::run_python(script, {dir + "/in.npy", dir + "/out.npy"}), 0);
  const auto out = testing_support::load_npy(dir + "/out.npy");
  ASSERT_EQ(out.shape, (std::vector<std::size_t>{3, 2}));
  // Element (r, c) of the result is twice element (c, r) of the input: for r = 1, c = 0,
  // out.data[2] must be 2 * values[1], which is -4.
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(out.data[r * 2 + c], 2 * values[c * 3 + r]);
}

TEST(Python, ReportsTheScriptsExitStatus) {
  const std::string dir = testing_support::fresh_dir("python_status");
  // The temporary stream closes at the end of the statement, so the script is complete before
  // Python opens it.
  std::ofstream(dir + "/fail.py") << "import sys\nsys.exit(3)\n";
  EXPECT_EQ(testing_support::run_python(dir + "/fail.py", {}), 3);
}

TEST(AlignedFile, IsAlignedAndComplete) {
  const std::string dir = testing_support::fresh_dir("aligned_file");
  std::ofstream(dir + "/f.bin", std::ios::binary) << "0123456789";
  auto buf = testing_support::read_file_aligned(dir + "/f.bin");
  // The size is the file's ten bytes, not the 64 allocated. A mismatch stops the test before the
  // ten-byte read below.
  ASSERT_EQ(buf.size(), 10u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % 64, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 10), "0123456789");
}

}  // namespace
