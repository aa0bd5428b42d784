#pragma once
// Test helpers shared by the speaker-encoder and enrollment-runner tests: random
// spectrum blocks and one run of the PyTorch reference (testing/reference/titanet_ref.py),
// which also writes the model file it ran, so the C++ side runs the very same weights.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qormodel/model.hpp"
#include "testing/support/support.hpp"

namespace titanet_testing {

// [frames, bins, 2] interleaved complex values, as a runner receives them.
inline std::vector<float> random_frames(std::uint64_t frames, std::uint64_t bins,
                                        std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(frames * bins * 2);
  for (auto& x : v) x = n(rng);
  return v;
}

// The network's planar block: the real plane, then the imaginary plane, bin i of frame t
// at i * frames + t.
inline std::vector<float> planar(const std::vector<float>& frames, std::uint64_t count,
                                 std::uint64_t bins) {
  std::vector<float> p(2 * bins * count);
  for (std::uint64_t t = 0; t < count; ++t) {
    for (std::uint64_t i = 0; i < bins; ++i) {
      p[i * count + t] = frames[(t * bins + i) * 2];
      p[bins * count + i * count + t] = frames[(t * bins + i) * 2 + 1];
    }
  }
  return p;
}

inline std::vector<std::string> split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct ReferenceCase {
  std::string name;
  std::vector<float> frames;  // [T, bins, 2]
  std::uint64_t count;        // T
  std::uint64_t bins;
};

// One reference run over several cases and the model file it wrote, decoded in place.
struct ReferenceModel {
  std::string dir;
  testing_support::AlignedBuffer bytes;
  std::optional<qormodel::Model> model;

  // The writer's description ("titanet seed=2 --metadata enrollment ...").
  static std::unique_ptr<ReferenceModel> run(const std::string& name,
                                             const std::string& description,
                                             const std::vector<ReferenceCase>& cases) {
    auto out = std::make_unique<ReferenceModel>();
    out->dir = testing_support::fresh_dir(name);
    for (const auto& c : cases) {
      const std::string case_dir = out->dir + "/" + c.name;
      std::filesystem::create_directories(case_dir);
      testing_support::save_npy(case_dir + "/frames.npy", {c.count, c.bins, 2}, c.frames.data());
    }
    std::vector<std::string> args{out->dir, "--"};
    for (auto& w : split(description)) args.push_back(w);
    EXPECT_EQ(testing_support::run_python("testing/reference/titanet_ref.py", args), 0);
    out->bytes = testing_support::read_file_aligned(out->dir + "/model.qormodel");
    auto model = qormodel::Model::from_slice(out->bytes.data(), out->bytes.size());
    EXPECT_TRUE(model.ok()) << (model.ok() ? "" : "the reference model does not decode");
    if (model.ok()) out->model.emplace(std::move(model).value());
    return out;
  }

  testing_support::NpyArray output(const std::string& case_name, const std::string& what) const {
    return testing_support::load_npy(dir + "/" + case_name + "/" + what + ".npy");
  }
};

// |got - want| <= atol + rtol * |want| for every value.
inline void expect_close(const float* got, const testing_support::NpyArray& want, double atol,
                         double rtol, const std::string& what) {
  double worst = 0.0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double excess = std::fabs(double(got[i]) - want.data[i]) - rtol * std::fabs(want.data[i]);
    if (excess > worst || std::isnan(got[i])) {
      worst = std::isnan(got[i]) ? INFINITY : excess;
      at = i;
    }
  }
  EXPECT_LE(worst, atol) << what << ": value " << at << " is " << got[at] << ", expected "
                         << want.data[at];
}

}  // namespace titanet_testing
