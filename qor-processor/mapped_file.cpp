/*
 * Maps a regular file into memory and owns the mapping until destruction. A failing step of
 * opening, checking or mapping returns at once, with the step's name and the system's error text.
 * The pointer and size change together: null and 0 mean that there is nothing to unmap, which is
 * the state of a moved-from object and of the result for an empty file.
 */
#include "qor-processor/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

namespace qor {

namespace {

qor_common::Unexpected<MappedFile::Failure> failure(const char* step, int error) {
  return qor_common::unexpected(
      MappedFile::Failure{std::string(step) + ": " + std::generic_category().message(error)});
}

// Closes the descriptor on every way out of map_read_only; the mapping does not need it.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

qor_common::Result<MappedFile, MappedFile::Failure> MappedFile::map_read_only(const char* path) {
  Descriptor file;
  do {
    file.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) return failure("open", errno);

  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return failure("fstat", errno);
  // Only a regular file has a size to map; a directory, FIFO or device is refused here.
  if (!S_ISREG(status.st_mode))
    return failure("not a regular file", S_ISDIR(status.st_mode) ? EISDIR : ENODEV);
  // Where size_t is narrower than off_t, the cast below would cut a large size and map only part
  // of the file.
  if (status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      static_cast<std::uint64_t>(status.st_size) > std::numeric_limits<std::size_t>::max()) {
    return failure("file size", EFBIG);
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  // mmap refuses a length of 0, so an empty file must return before it.
  if (size == 0) return MappedFile();

  void* start = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd, 0);
  if (start == MAP_FAILED) return failure("mmap", errno);
  return MappedFile(static_cast<std::uint8_t*>(start), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first, or its address would be lost when data_ is overwritten.
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  unmap();
}

void MappedFile::unmap() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace qor
