/*
 * Wraps POSIX descriptors in a move-only owner and reports failures as errno values, which
 * os_error_text can turn into words. A File starts in one of the two open functions, and -1 in fd_
 * marks one that owns nothing, after a move or a close. A writer has to call close itself to learn
 * the outcome, since the destructor drops it.
 */
#include "qor-model-downloader/platform_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "qor-common/format.hpp"

namespace qor_model_downloader::platform {

using qor_common::unexpected;

std::string os_error_text(int error_number) {
  return qor_common::format("{} (os error {})", std::generic_category().message(error_number), error_number);
}

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

qor_common::Result<File, int> File::create_new(const std::filesystem::path& path) {
  // O_EXCL with O_CREAT makes the existence test and the creation one step, so two processes
  // cannot both create the name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(errno);
  return File(fd);
}

qor_common::Result<File, int> File::open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno);
  return File(fd);
}

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

qor_common::Result<void, int> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    // write may take part of the bytes: 3 of 10 written leaves 7 for the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

qor_common::Result<std::size_t, int> File::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(errno);
  }
}

qor_common::Result<void, int> File::close() {
  const int fd = fd_;
  // Cleared before the call, so the destructor cannot close the same number again once another
  // file has it.
  fd_ = -1;
  // EINTR counts as closed: Linux has released the descriptor by then, and a retry could hit
  // another file.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return unexpected(errno);
  return {};
}

int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace qor_model_downloader::platform
