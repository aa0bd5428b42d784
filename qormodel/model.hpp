#pragma once
// A decoded .qormodel file image, read in place: the tensors of the decoded model point
// into the caller's buffer, which must outlive the model and everything built from it
// and must not change meanwhile.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "qor-common/result.hpp"
#include "qormodel/decode.hpp"
#include "qormodel/metadata.hpp"
#include "qormodel/network.hpp"

namespace qormodel {

inline constexpr std::array<std::uint8_t, 5> kMagic = {0x5E, 0x1D, 0x8B, 0x27, 0xF4};
inline constexpr std::uint32_t kFormatVersion = 7;
inline constexpr std::uint64_t kBufferAlignment = 64;

// What the reader returns on failure.
struct Error {
  struct Decode {
    DecodeError error;
  };
  struct InvalidMagic {};
  struct UnsupportedVersion {
    std::uint32_t expected = 0;
    std::uint32_t found = 0;
  };
  struct LengthMismatch {
    std::uint64_t expected = 0;  // 2 + header length + body length (wrapping)
    std::uint64_t actual = 0;    // the buffer's length
  };
  struct HeaderChecksumMismatch {};
  struct BodyChecksumMismatch {};
  struct MisalignedBuffer {
    std::uint64_t alignment = 0;
  };
  // For the file loader that reads a model from disk; never produced by from_slice.
  struct Io {
    std::string error;
    std::string path;
  };
  using Value = std::variant<Decode, InvalidMagic, UnsupportedVersion, LengthMismatch,
                             HeaderChecksumMismatch, BodyChecksumMismatch, MisalignedBuffer, Io>;

  Value value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The DecodeError inside a Decode error, else nullptr.
  const DecodeError* decode_error() const {
    const auto* d = std::get_if<Decode>(&value);
    return d != nullptr ? &d->error : nullptr;
  }
  std::string describe() const;
};

// Byte sizes of one network instance's working memory.
struct MemoryPlan {
  std::uint64_t bump = 0;   // recurrent state
  std::uint64_t stack = 0;  // stack arena
  std::uint64_t heap = 0;   // heap arena
};

class Model {
 public:
  Model() = default;
  Model(Model&&) noexcept = default;
  Model& operator=(Model&&) noexcept = default;

  // Validates the image (alignment, header, version, lengths, both checksums) and
  // decodes its model section in place. Never stops the process on any input; a nested
  // call on one thread (from inside a decode) is a programming error and does.
  static qor_common::Result<Model, Error> from_slice(const std::uint8_t* data, std::size_t len);
  static qor_common::Result<Model, Error> from_slice(std::span<const std::uint8_t> bytes) {
    return from_slice(bytes.data(), bytes.size());
  }

  const std::string& id() const { return id_; }
  const MemoryPlan& memory_plan() const { return memory_plan_; }
  const ModelNetwork& network() const { return network_; }
  const ModelMetadata& metadata() const { return metadata_; }

 private:
  std::string id_;
  MemoryPlan memory_plan_;
  ModelNetwork network_;
  ModelMetadata metadata_;
};

// CRC-32, ISO-HDLC form (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF).
std::uint32_t crc32(const std::uint8_t* data, std::uint64_t len);

}  // namespace qormodel
