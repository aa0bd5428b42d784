#pragma once
// Test helper: a table of cases computed by one run of a reference script from
// testing/reference (see its README). Each case is a subdirectory holding op.txt and
// its input arrays; the script writes the outputs beside them.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace morvex::testing_ref
