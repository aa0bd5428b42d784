#pragma once
// Test support: paths of the tree, the reference interpreter, NumPy files and seeds.
// These allocate freely; they are for test set-up, never for the code under test.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

std::string source_dir();  // root of the source tree
std::string binary_dir();  // root of the build tree
std::string python_executable();  // the interpreter that has NumPy and PyTorch

// A fresh, empty directory under the build tree for one test's files.
std::string fresh_dir(const std::string& name);

// Runs `python <source_dir>/<script> args...` (an absolute script path is taken as it is) with the source root on PYTHONPATH and
// returns its exit status (-1 when it could not be started or died on a signal).
int run_python(const std::string& script, const std::vector<std::string>& args);

// A C-order float32 NumPy array.
struct NpyArray {
  std::vector<std::size_t> shape;
  std::vector<float> data;
  std::size_t size() const { return data.size(); }
};

// Reads a .npy file of dtype <f4 (or <f8, converted), C order. Fails the test on error.
NpyArray load_npy(const std::string& path);
void save_npy(const std::string& path, const std::vector<std::size_t>& shape, const float* data);

// The seed for random test data: QOR_TEST_SEED when set, else a fixed default.
// Printed once so that a failing run can be repeated.
std::uint64_t test_seed();

// Reads a whole file into a buffer whose first byte is 64-byte aligned.
struct AlignedBuffer {
  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t size);
  AlignedBuffer(AlignedBuffer&&) noexcept;
  AlignedBuffer& operator=(AlignedBuffer&&) noexcept;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer();
  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};
AlignedBuffer read_file_aligned(const std::string& path);

}  // namespace testing_support
