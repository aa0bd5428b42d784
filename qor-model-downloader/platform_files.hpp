#pragma once
// The few POSIX file calls of the downloader, behind one small layer. Errors are errno
// values; nothing here throws.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "qor-common/result.hpp"

namespace qor_model_downloader::platform {

// "<the system's description> (os error <number>)".
std::string os_error_text(int error_number);

unsigned long process_id();

// An open file descriptor, closed on destruction.
class File {
 public:
  // Creates a new file for writing (permission bits 0666 less the umask). Fails with
  // EEXIST when anything, a symbolic link included, already has that name: nothing
  // existing is opened, truncated or followed.
  static qor_common::Result<File, int> create_new(const std::filesystem::path& path);
  static qor_common::Result<File, int> open_for_reading(const std::filesystem::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  qor_common::Result<void, int> write_all(std::string_view bytes);
  // Up to `size` bytes; 0 at the end of the file.
  qor_common::Result<std::size_t, int> read(char* buffer, std::size_t size);
  // Closes now; a delayed write error is reported here.
  qor_common::Result<void, int> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Renames `from` to `to`, replacing `to` in one step; 0 or the errno value.
int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a failure is ignored.
void remove_quietly(const std::filesystem::path& path);

}  // namespace qor_model_downloader::platform
