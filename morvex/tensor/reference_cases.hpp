#pragma once
// Test helpers: a table of cases computed by one run of a reference script from
// testing/reference (see its README), and the tensor helpers the tests around it share.
// Each case is a subdirectory holding op.txt and its input arrays; the script writes the
// outputs beside them.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "morvex/tensor/tensor.hpp"
#include "testing/support/support.hpp"

namespace morvex::testing_ref {

class ReferenceCases {
 public:
  ReferenceCases(std::string script, const std::string& dir_name)
      : script_(std::move(script)), dir_(testing_support::fresh_dir(dir_name)) {}

  // Adds a case and returns its directory; inputs are then written with input().
  std::string add(const std::string& op) {
    char name[16];
    std::snprintf(name, sizeof name, "case%04zu", count_++);
    const std::string dir = dir_ + "/" + name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/op.txt") << op << "\n";
    return dir;
  }

  static void input(const std::string& case_dir, const std::string& name,
                    const std::vector<std::size_t>& shape, const float* data) {
    testing_support::save_npy(case_dir + "/" + name + ".npy", shape, data);
  }

  // Runs the script over every case; a failed run fails the calling test.
  void run() const {
    ASSERT_EQ(testing_support::run_python(script_, {dir_}), 0) << script_ << " failed on " << dir_;
  }

  static testing_support::NpyArray output(const std::string& case_dir, const std::string& name) {
    return testing_support::load_npy(case_dir + "/" + name + ".npy");
  }

 private:
  std::string script_;
  std::string dir_;
  std::size_t count_ = 0;
};

// A boxed tensor of values drawn uniformly from [-spread, spread).
inline TensorMut random_boxed(std::mt19937& g, const std::vector<std::uint64_t>& sizes,
                              float spread) {
  TensorMut t = TensorMut::boxed(Dims(std::span<const std::uint64_t>(sizes)));
  std::uniform_real_distribution<float> d(-spread, spread);
  for (std::uint64_t i = 0; i < t.len(); ++i) t.data()[i] = d(g);
  return t;
}

// The logical values in row-major order, through the strides.
inline std::vector<float> values_of(const TensorRecord& t) {
  std::vector<float> out;
  for_each_read_offset(t, [&](std::uint64_t offset) { out.push_back(t.data()[offset]); });
  return out;
}

inline std::vector<std::size_t> npy_shape(const TensorRecord& t) {
  return {t.dims().begin(), t.dims().end()};
}

// Writes the logical values of t as a case input.
inline void save_input(const std::string& dir, const std::string& name, const TensorRecord& t) {
  const std::vector<float> v = values_of(t);
  ReferenceCases::input(dir, name, npy_shape(t), v.data());
}

// A row of a table of death tests: the code to run and the message it must end with.
struct DeathRow {
  const char* name;
  void (*run)();
  const char* message;
};
inline void PrintTo(const DeathRow& row, std::ostream* os) {
  *os << row.name;
}

}  // namespace morvex::testing_ref
