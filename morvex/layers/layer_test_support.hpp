#pragma once
// Shared pieces of the layer tests: arenas, random tensors over test-owned storage,
// reference batches (inputs saved as .npy, one Python run for a whole table of cases,
// outputs loaded back) and tolerance comparisons. Test code only.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "morvex/arena/arena.hpp"
#include "morvex/tensor/tensor.hpp"
#include "testing/support/support.hpp"

namespace layers_testing {

inline morvex::RegionSizes test_regions() {
  return {.bump = 1u << 18, .stack = 4u << 20, .heap = 4u << 20};
}

inline std::uint64_t product(const std::vector<std::uint64_t>& shape) {
  std::uint64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

inline std::vector<float> random_values(std::mt19937_64& rng, std::uint64_t n, float scale = 1.0f) {
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Values owned by the test with a standard-layout view over them.
struct Owned {
  std::vector<std::uint64_t> shape;
  std::vector<float> values;

  Owned() = default;
  Owned(std::vector<std::uint64_t> s, std::vector<float> v) : shape(std::move(s)), values(std::move(v)) {}

  morvex::Tensor tensor() const {
    return morvex::Tensor::from_slice(values.data(), values.size(), morvex::Dims(shape));
  }
  morvex::TensorMut tensor_mut() {
    return morvex::TensorMut::from_slice(values.data(), values.size(), morvex::Dims(shape));
  }
  std::vector<std::size_t> npy_shape() const { return {shape.begin(), shape.end()}; }
};

inline Owned random_owned(std::mt19937_64& rng, std::vector<std::uint64_t> shape,
                          float scale = 1.0f) {
  const std::uint64_t n = product(shape);
  return Owned(std::move(shape), random_values(rng, n, scale));
}

// A tensor's logical elements in row-major order.
inline std::vector<float> elements(const morvex::TensorRecord& t) {
  std::vector<float> out;
  out.reserve(t.numel());
  morvex::for_each_read_offset(t, [&](std::uint64_t offset) { out.push_back(t.data()[offset]); });
  return out;
}

// The values of `logical` stored with axes a and b exchanged, and a non-contiguous view
// that shows them in the logical shape again: the same values through other strides.
struct SwappedView {
  Owned storage;
  std::vector<std::uint64_t> shape;
  morvex::Slots shape_slots{1, 1, 1, 1};
  morvex::Slots stride_slots{};

  morvex::TensorMut view() {
    return morvex::TensorMut::from_raw_parts(storage.values.data(), storage.values.size(),
                                             shape.size(), shape_slots, stride_slots);
  }
};

inline SwappedView swapped_view(const Owned& logical, std::size_t a, std::size_t b) {
  SwappedView v;
  v.shape = logical.shape;
  const std::size_t r = logical.shape.size();
  std::vector<std::uint64_t> stored = logical.shape;
  std::swap(stored[a], stored[b]);
  v.storage = Owned(stored, std::vector<float>(logical.values.size()));
  const morvex::Slots stored_slots = morvex::Dims(stored).slots();
  morvex::Slots strides = morvex::standard_strides(stored_slots);
  std::swap(strides[4 - r + a], strides[4 - r + b]);
  v.shape_slots = morvex::Dims(logical.shape).slots();
  v.stride_slots = strides;
  std::uint64_t i = 0;
  morvex::for_each_offset(v.shape_slots, v.stride_slots,
                          [&](std::uint64_t offset) { v.storage.values[offset] = logical.values[i++]; });
  return v;
}

inline std::vector<std::uint64_t> dims_of(const morvex::TensorRecord& t) {
  auto d = t.dims();
  return {d.begin(), d.end()};
}

// |got - want| <= atol + rtol * |want| everywhere, NaN matching NaN and infinities
// matching exactly; shapes equal.
inline void expect_close(const morvex::TensorRecord& got, const testing_support::NpyArray& want,
                         float atol, float rtol, const std::string& label) {
  std::vector<std::uint64_t> want_shape;
  for (auto d : want.shape) want_shape.push_back(d);
  if (want.shape.empty()) want_shape.push_back(1);  // a NumPy scalar
  ASSERT_EQ(dims_of(got), want_shape) << label;
  const std::vector<float> g = elements(got);
  ASSERT_EQ(g.size(), want.data.size()) << label;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const float a = g[i], b = want.data[i];
    bool ok;
    if (std::isnan(b)) {
      ok = std::isnan(a);
    } else if (std::isinf(b)) {
      ok = a == b;
    } else {
      ok = std::fabs(a - b) <= atol + rtol * std::fabs(b);
    }
    if (!ok && ++bad <= 5) {
      ADD_FAILURE() << label << ": element " << i << " is " << a << ", reference " << b;
    }
  }
  EXPECT_EQ(bad, 0u) << label << ": " << bad << " of " << g.size() << " elements differ";
}

// One directory of cases for one reference script, run once.
class ReferenceBatch {
 public:
  explicit ReferenceBatch(const std::string& name)
      : root_(testing_support::fresh_dir("layers_" + name)) {}

  // A case directory; params are written as key=value lines.
  std::string add_case(const std::string& name, const std::map<std::string, std::string>& params) {
    const std::string dir = root_ + "/" + name;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/params.txt");
    for (const auto& [k, v] : params) out << k << "=" << v << "\n";
    return dir;
  }
  static void save(const std::string& dir, const std::string& file, const Owned& t) {
    testing_support::save_npy(dir + "/" + file, t.npy_shape(), t.values.data());
  }
  bool run(const std::string& script) {
    ran_ = testing_support::run_python("testing/reference/" + script, {root_}) == 0;
    return ran_;
  }
  testing_support::NpyArray load(const std::string& case_name, const std::string& file) const {
    return testing_support::load_npy(root_ + "/" + case_name + "/" + file);
  }
  bool ran() const { return ran_; }

 private:
  std::string root_;
  bool ran_ = false;
};

// A table of reference cases sharing one script run: the fixture's SetUpTestSuite
// fills batch_ and data_ (by case name), the tests read them.
template <class Case, class Data>
class ReferenceSuite : public ::testing::TestWithParam<Case> {
 protected:
  static void TearDownTestSuite() {
    data_.clear();
    batch_.reset();
  }

  static inline std::unique_ptr<ReferenceBatch> batch_;
  static inline std::map<std::string, Data> data_;
};

inline std::string join(const std::vector<std::uint64_t>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

}  // namespace layers_testing
