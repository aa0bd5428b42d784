#pragma once
// Test helpers for the DeepFilterNet blocks: seeded random tensors that outlive the
// layers built over them, and the exchange with the PyTorch block reference.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "morvex/layers/layer_test_support.hpp"
#include "morvex/tensor/tensor.hpp"
#include "testing/support/support.hpp"

namespace dfn_test {

// Owns the values of every tensor it hands out; tensors are views into it.
class TensorPool {
 public:
  explicit TensorPool(std::uint64_t seed) : rng_(seed) {}

  morvex::Tensor random(morvex::Dims dims, float scale = 1.0f, float offset = 0.0f) {
    auto& v = store_.emplace_back(dims.count());
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (auto& x : v) x = n(rng_) * scale + offset;
    return morvex::Tensor::from_slice(v.data(), v.size(), dims);
  }
  morvex::Tensor uniform(morvex::Dims dims, float lo, float hi) {
    auto& v = store_.emplace_back(dims.count());
    std::uniform_real_distribution<float> u(lo, hi);
    for (auto& x : v) x = u(rng_);
    return morvex::Tensor::from_slice(v.data(), v.size(), dims);
  }
  std::vector<float>& values(std::uint64_t n) { return store_.emplace_back(n); }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::deque<std::vector<float>> store_;
};

using layers_testing::elements;

inline std::vector<std::size_t> shape_of(const morvex::TensorRecord& t) {
  std::vector<std::size_t> s;
  for (auto d : t.dims()) s.push_back(d);
  return s;
}

// A directory of .npy files for one reference call.
class ReferenceCall {
 public:
  explicit ReferenceCall(const std::string& name) : dir_(testing_support::fresh_dir(name)) {}

  void put(const std::string& name, const morvex::TensorRecord& t) {
    auto v = elements(t);
    testing_support::save_npy(dir_ + "/" + name + ".npy", shape_of(t), v.data());
  }
  // Runs the block reference and returns its expected.npy.
  testing_support::NpyArray run(const std::string& block, const std::vector<std::string>& settings) {
    std::vector<std::string> args{block, dir_};
    args.insert(args.end(), settings.begin(), settings.end());
    EXPECT_EQ(testing_support::run_python("testing/reference/dfn_blocks_ref.py", args), 0);
    return testing_support::load_npy(dir_ + "/expected.npy");
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Many reference calls in one interpreter run (importing PyTorch takes seconds).
class ReferenceBatch {
 public:
  explicit ReferenceBatch(const std::string& name) : dir_(testing_support::fresh_dir(name)) {}

  // A directory for one call; `settings` are its key=value arguments.
  ReferenceCall& add(const std::string& name, const std::string& block,
                     const std::vector<std::string>& settings) {
    calls_.emplace_back(dir_name(name));
    std::string line = block + " " + calls_.back().dir();
    for (const auto& s : settings) line += " " + s;
    lines_ += line + "\n";
    return calls_.back();
  }
  // Runs every call; true when the reference succeeded.
  bool run() {
    const std::string list = dir_ + "/calls.txt";
    FILE* f = std::fopen(list.c_str(), "w");
    if (!f) return false;
    std::fputs(lines_.c_str(), f);
    std::fclose(f);
    return testing_support::run_python("testing/reference/dfn_blocks_ref.py", {"batch", list}) == 0;
  }
  static testing_support::NpyArray expected(const ReferenceCall& call) {
    return testing_support::load_npy(call.dir() + "/expected.npy");
  }

 private:
  std::string dir_name(const std::string& name) {
    const std::string leaf = dir_.substr(dir_.find("test-data/") + 10) + "/" + name;
    return leaf;
  }
  std::string dir_;
  std::string lines_;
  std::deque<ReferenceCall> calls_;
};

// Rolling windows [frames, 2, F, O] over a random stream of spectrum frames; a run of
// silent frames in the middle makes some windows all zero.
inline std::vector<float> rolling_windows(std::uint64_t frames, std::uint64_t bins,
                                          std::uint64_t order, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> n(0.0f, 8.0f);
  const std::uint64_t stream = frames + order - 1;
  std::vector<float> s(stream * 2 * bins);
  for (std::uint64_t t = 0; t < stream; ++t) {
    const bool silent = t >= frames / 2 && t < frames / 2 + order + 2;
    for (std::uint64_t i = 0; i < 2 * bins; ++i) s[t * 2 * bins + i] = silent ? 0.0f : n(rng);
  }
  std::vector<float> w(frames * 2 * bins * order);
  for (std::uint64_t k = 0; k < frames; ++k)
    for (std::uint64_t p = 0; p < 2; ++p)
      for (std::uint64_t f = 0; f < bins; ++f)
        for (std::uint64_t o = 0; o < order; ++o)
          w[((k * 2 + p) * bins + f) * order + o] = s[(k + o) * 2 * bins + p * bins + f];
  return w;
}

// Largest |a - b| relative to 1 + |b|, after checking the shapes agree.
inline double max_error(const morvex::TensorRecord& got, const testing_support::NpyArray& want) {
  EXPECT_EQ(shape_of(got), want.shape);
  auto g = elements(got);
  if (g.size() != want.data.size()) return 1e30;
  double worst = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const double d = std::abs(double(g[i]) - want.data[i]) / (1.0 + std::abs(double(want.data[i])));
    if (std::isnan(d)) return 1e30;
    if (d > worst) worst = d;
  }
  return worst;
}

}  // namespace dfn_test
