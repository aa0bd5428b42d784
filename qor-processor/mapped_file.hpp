#pragma once
// The platform layer of model loading: a whole file mapped read-only and shared. Every
// POSIX call of the loader is in mapped_file.cpp.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qor-common/result.hpp"

namespace qor {

class MappedFile {
 public:
  // The system error of a failed step, e.g. "open: No such file or directory".
  struct Failure {
    std::string message;
  };

  // Opens `path` for reading only (close-on-exec, never creating or truncating it; a
  // FIFO does not block the open), checks that it is a regular file whose size fits a
  // signed 64-bit length, maps all of it and closes the descriptor again on every path.
  // An empty file is not mapped: it gives an empty range at a null address.
  static qor_common::Result<MappedFile, Failure> map_read_only(const char* path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Unmaps the whole mapping.
  ~MappedFile();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  MappedFile(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void unmap() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qor
