/*
 * Turns a model identifier and a container version into a verified file on disk and reports
 * failures as Error values. download() supplies the build's settings, and download_with() runs the
 * steps in a fixed order: manifest, entry lookup, file name check, directory, existing target,
 * transfer, verification, rename. The disk is not touched before the entry is found and its name
 * accepted, so a bad manifest leaves no directory behind. The target path changes only through the
 * final rename, so a failed transfer never damages an older file there. The one piece of mutable
 * global state is the atomic counter behind the temporary names.
 */
#include "qor-model-downloader/download.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "qor-common/format.hpp"
#include "qor-model-downloader/download_detail.hpp"
#include "qor-model-downloader/manifest.hpp"
#include "qor-model-downloader/platform_files.hpp"
#include "qor-model-downloader/sha256.hpp"
#include "qor-model-downloader/utf8.hpp"

#ifndef QOR_ARTIFACTS_BASE_URL
#error "QOR_ARTIFACTS_BASE_URL must name the artifacts host (set by CMake)"
#endif

namespace qor_model_downloader {

namespace fs = std::filesystem;
using qor_common::format;
using qor_common::unexpected;

namespace {

// Every temporary name of the process takes the next value.
std::atomic<std::uint64_t> g_temp_counter{0};

// Takes an errno value or the value of a filesystem std::error_code, which on POSIX systems use
// the same numbers.
Error io_error(int error_number) { return Error::io(platform::os_error_text(error_number)); }

// Folds ASCII letters by hand, so the locale plays no part. "Text/Plain; charset=x" matches, while
// "text" is too short and a leading space fails.
bool starts_with_text_type(std::string_view content_type) {
  static constexpr std::string_view kText = "text/";
  if (content_type.size() < kText.size()) return false;
  for (std::size_t i = 0; i < kText.size(); ++i) {
    char c = content_type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kText[i]) return false;
  }
  return true;
}

// A file name for an error text: bytes below 0x20 shown as escapes.
std::string shown_name(std::string_view name) {
  std::string out = "\"";
  // The unsigned type matters: as a negative char, byte 0xE9 would count as below 0x20 and index
  // outside kHex. A NUL is shown as \x00.
  for (unsigned char c : name) {
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Follows symbolic links; a file whose metadata cannot be read counts as absent.
bool exists_readable_metadata(const fs::path& path) {
  // The error_code overload reports a failed lookup without throwing. A dangling link counts as
  // absent too.
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// There is no cleanup on destruction: download_with() decides on each exit whether the file at
// path is removed, renamed or left.
struct TempFile {
  fs::path path;
  platform::File file;
};

// Creates the temporary file exclusively; a name that is taken (by anything, a planted
// symbolic link included) is passed over for the next counter value.
qor_common::Result<TempFile, Error> create_temp_file(const fs::path& target, unsigned attempts) {
  // The starting value is what the caller sees when attempts is 0 and the loop never runs.
  int last_error = EEXIST;
  for (unsigned i = 0; i < attempts; ++i) {
    fs::path path = temp_path_for(target);
    auto created = platform::File::create_new(path);
    if (created.ok()) return TempFile{std::move(path), std::move(created).value()};
    last_error = created.error();
    // Only a taken name is worth another try. A missing directory or a full disk would fail the
    // same way for each of the names.
    if (last_error != EEXIST && last_error != ELOOP) break;
  }
  return unexpected(io_error(last_error));
}

// Fetches the manifest and decodes it.
qor_common::Result<manifest::Manifest, Error> read_manifest(const detail::Settings& settings) {
  std::string body;
  const detail::FetchOutcome got = detail::fetch_https(settings.base_url + "manifest.json", settings.manifest,
                                                       [&](std::string_view chunk) {
                                                         // The string grows with the response; the limits in
                                                         // settings.manifest are what bound it.
                                                         body.append(chunk);
                                                         return true;
                                                       });
  if (!got.ok) return unexpected(Error::manifest_download(got.error));
  // Invalid UTF-8 is repaired only when the server calls the body text. The same bytes under
  // another content type are an error, so the header decides between parsing and failing.
  if (!is_valid_utf8(body)) {
    if (!starts_with_text_type(got.content_type)) {
      return unexpected(Error::manifest_download("the response body is not valid UTF-8"));
    }
    body = utf8_lossy(body);
  }
  auto parsed = manifest::parse(body);
  if (!parsed.ok()) return unexpected(Error::manifest_parse(parsed.error()));
  return std::move(parsed).value();
}

// Whether the target holds the model now; none is a valid answer, an unreadable file an error.
qor_common::Result<bool, Error> target_is_valid(const fs::path& target, std::string_view checksum) {
  if (!exists_readable_metadata(target)) return false;
  return checksum_matches(target, checksum);
}

}  // namespace

// detail_ is the model identifier in two of the cases and an underlying message in the others. A
// checksum mismatch uses neither detail_ nor version_.
std::string Error::text() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + detail_;
    case Kind::ManifestDownload: return "Failed to download manifest: " + detail_;
    case Kind::ManifestParse: return "Failed to parse manifest: " + detail_;
    case Kind::ModelNotFound: return format("Model `{}` not found in manifest", detail_);
    case Kind::MissingCompatibleVersion: return format("Model `{}` missing compatible version v{}", detail_, version_);
    case Kind::ModelFileDownload: return "Failed to download model file: " + detail_;
    case Kind::ChecksumMismatch: return "Checksum mismatch for downloaded model";
  }
  QOR_FATAL("download error of unknown kind {}", static_cast<int>(kind_));
}

fs::path temp_path_for(const fs::path& target) {
  // Two different raw names can become the same text here; the counter still keeps their temporary
  // names apart.
  const std::string final_component = utf8_lossy(target.filename().native());
  // fetch_add returns the value before the increment, so concurrent calls get distinct numbers. In
  // process 42 the first call for "d/m.bin" gives "d/m.bin.42.0.download".
  const std::uint64_t n = g_temp_counter.fetch_add(1);
  fs::path temp = target;
  temp.replace_filename(format("{}.{}.{}.download", final_component, platform::process_id(), n));
  return temp;
}

// A wrong digest is a false value, while a file that cannot be opened or read is an Error. Callers
// rely on the difference to choose between downloading again and giving up.
qor_common::Result<bool, Error> checksum_matches(const fs::path& path, std::string_view expected) {
  auto opened = platform::File::open_for_reading(path);
  if (!opened.ok()) return unexpected(io_error(opened.error()));
  platform::File file = std::move(opened).value();
  Sha256 sha;
  char buffer[8192];
  for (;;) {
    const auto n = file.read(buffer, sizeof buffer);
    if (!n.ok()) return unexpected(io_error(n.error()));
    // A read of zero bytes is the end of the file, so an empty file gets the digest of no bytes.
    if (n.value() == 0) break;
    sha.update(std::string_view(buffer, n.value()));
  }
  return digest_matches(sha.hex_digest(), expected);
}

qor_common::Result<fs::path, Error> download(std::string_view model_id, const fs::path& download_dir,
                                             std::uint32_t compatible_version) {
  return detail::download_with(detail::default_settings(), model_id, download_dir, compatible_version);
}

namespace detail {

Settings default_settings() {
  Settings s;
  s.base_url = QOR_ARTIFACTS_BASE_URL;
  s.manifest.max_body = kMaxManifestBytes;
  s.manifest.timeout = std::chrono::minutes(2);
  // The 64-bit operand keeps the shift from overflowing an int: 2 << 30 is 2147483648. The model's
  // other limits keep the defaults of FetchLimits.
  s.model.max_body = std::uint64_t{2} << 30;
  return s;
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

qor_common::Result<fs::path, Error> download_with(const Settings& settings, std::string_view model_id,
                                                  const fs::path& download_dir, std::uint32_t compatible_version) {
  // Even a complete file on disk needs the manifest first, because the expected checksum comes
  // from there.
  auto manifest = read_manifest(settings);
  if (!manifest.ok()) return unexpected(manifest.error());

  const auto model = manifest->models.find(std::string(model_id));
  if (model == manifest->models.end()) return unexpected(Error::model_not_found(std::string(model_id)));
  const auto version = model->second.versions.find(format("v{}", compatible_version));
  if (version == model->second.versions.end()) {
    return unexpected(Error::missing_compatible_version(std::string(model_id), compatible_version));
  }
  // Refers into the local manifest, which must therefore live until the function returns.
  const manifest::ModelMetadata& entry = version->second;

  // Must come before the join below: an absolute name would replace download_dir altogether, and
  // "../m.bin" would land beside it.
  if (!is_plain_file_name(entry.filename)) {
    return unexpected(Error::manifest_parse(
        format("the file name {} of model `{}` is not a plain file name", shown_name(entry.filename), model_id)));
  }

  // An empty path has no directory to create, and joining to it gives the bare file name. A
  // directory that exists already is no error.
  if (!download_dir.empty()) {
    std::error_code ec;
    fs::create_directories(download_dir, ec);
    if (ec) return unexpected(io_error(ec.value()));
  }

  const fs::path target = download_dir / entry.filename;
  if (exists_readable_metadata(target)) {
    const auto valid = checksum_matches(target, entry.checksum);
    // An unreadable target ends the call. Only a readable one with the wrong digest goes on to be
    // replaced.
    if (!valid.ok()) return unexpected(valid.error());
    if (valid.value()) return target;
  }

  // The body goes straight into a file of our own, hashed on the way, never whole into memory.
  auto created = create_temp_file(target, settings.temp_name_attempts);
  if (!created.ok()) return unexpected(created.error());
  TempFile temp = std::move(created).value();
  Sha256 received;
  int write_error = 0;
  const FetchOutcome got = fetch_https(settings.base_url + entry.file, settings.model, [&](std::string_view chunk) {
    const auto written = temp.file.write_all(chunk);
    // Returning false stops the transfer; the error number is kept outside because the callback
    // can pass back only a bool.
    if (!written.ok()) {
      write_error = written.error();
      return false;
    }
    received.update(chunk);
    return true;
  });
  // Tested before got.ok, otherwise a full disk would be reported as a failed download.
  if (write_error != 0) return unexpected(io_error(write_error));  // the partial file stays
  if (!got.ok) {
    (void)temp.file.close();
    platform::remove_quietly(temp.path);
    return unexpected(Error::model_file_download(got.error));
  }
  // Closing can reveal a late write failure, and it must precede the read-back and the rename.
  if (const auto closed = temp.file.close(); !closed.ok()) return unexpected(io_error(closed.error()));

  // What was received and what reads back from the disk must both be the model.
  const auto on_disk = checksum_matches(temp.path, entry.checksum);
  if (!on_disk.ok()) return unexpected(on_disk.error());
  if (!on_disk.value() || !digest_matches(received.hex_digest(), entry.checksum)) {
    platform::remove_quietly(temp.path);
    return unexpected(Error::checksum_mismatch());
  }

  // Another writer may have finished the same model meanwhile.
  const auto done_meanwhile = target_is_valid(target, entry.checksum);
  // On this exit the verified temporary file stays on disk.
  if (!done_meanwhile.ok()) return unexpected(done_meanwhile.error());
  if (done_meanwhile.value()) {
    platform::remove_quietly(temp.path);
    return target;
  }

  const int rename_error = platform::rename_replacing(temp.path, target);
  if (rename_error == 0) return target;
  // A failed rename is still a success if another writer has put the model in place. Otherwise the
  // rename's own error is reported, not one from this second look.
  const auto done_instead = target_is_valid(target, entry.checksum);
  if (!done_instead.ok()) return unexpected(done_instead.error());
  platform::remove_quietly(temp.path);
  if (done_instead.value()) return target;
  return unexpected(io_error(rename_error));
}

}  // namespace detail
}  // namespace qor_model_downloader
