#pragma once
// The value encoding of a model section: varints, floats, markers, strings, durations,
// enums and tensors, read through one section reader, with every defect returned as a
// DecodeError. Decoding never stops the process on input; the one fatal condition is a
// nested decode context on one thread (a programming error).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"

namespace qormodel {

// Width of a varint field, or the width a refused marker announces.
enum class VarintWidth : std::uint8_t { Bits32 = 32, Bits64 = 64, Bits128 = 128, Reserved = 255 };

// The failure of one encoded value.
struct DecodeError {
  struct Truncated {
    std::uint64_t missing = 0;  // bytes missing at the end of the input read from
  };
  struct BadVarintMarker {
    VarintWidth field = VarintWidth::Bits64;
    VarintWidth announced = VarintWidth::Bits64;
  };
  struct UnknownVariant {
    std::string_view type_name;  // static text
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    std::uint64_t found = 0;
  };
  struct InvalidUtf8 {
    std::uint64_t position = 0;  // of the first invalid byte, within the string
  };
  struct InvalidBool {
    std::uint8_t byte = 0;
  };
  struct DurationOverflow {
    std::uint64_t seconds = 0;
    std::uint64_t nanoseconds = 0;
  };
  struct TooLarge {};
  struct Rejected {
    std::string_view message;  // static text
  };
  using Value = std::variant<Truncated, BadVarintMarker, UnknownVariant, InvalidUtf8,
                             InvalidBool, DurationOverflow, TooLarge, Rejected>;

  Value value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // A one-line description, for test output and diagnostics.
  std::string describe() const;
};

// The fixed messages of DecodeError::Rejected.
inline constexpr std::string_view kTensorOutsideRegion = "Tensor offsets outside of data region";
inline constexpr std::string_view kTensorLengthNotMultiple =
    "Tensor byte length is not a multiple of element size";
inline constexpr std::string_view kTensorMisaligned = "Tensor data is not properly aligned";
inline constexpr std::string_view kTensorTooManyAxes = "Tensor has more than four dimensions";
inline constexpr std::string_view kTensorLayoutOutside =
    "Tensor shape and strides reach outside its data";
inline constexpr std::string_view kTrailingSectionBytes =
    "Trailing bytes in model container section";

// A seconds and nanoseconds pair; decoding carries nanoseconds of 10^9 or more into the
// seconds, so nanoseconds stays below 10^9.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Duration&) const = default;
};

// The section reader: a window of bytes, the position in it and the bytes consumed.
// After the first failure it stays failed: every later read returns nothing and the
// first error is kept, so record decoders read their fields straight through and look
// at the outcome once.
class CountingReader {
 public:
  CountingReader(const std::uint8_t* data, std::uint64_t len) : data_(data), len_(len) {}

  std::uint64_t position() const { return pos_; }
  std::uint64_t remaining() const { return len_ - pos_; }
  // Saturates at the largest u64.
  std::uint64_t consumed() const { return consumed_; }
  const std::uint8_t* cursor() const { return data_ + pos_; }

  bool failed() const { return error_.has_value(); }
  const std::optional<DecodeError>& error() const { return error_; }
  // Records the failure unless an earlier one is kept; returns false.
  bool fail(DecodeError::Value error);

  // The primitives. Each returns false (and records the error) on failure.
  bool u8(std::uint8_t& out);
  bool varint_u32(std::uint32_t& out);
  bool varint_u64(std::uint64_t& out);
  bool f32(float& out);
  bool boolean(bool& out);
  // An optional-value marker: present is set for 1, false for 0; other bytes fail with
  // UnknownVariant naming type_name.
  bool marker(bool& present, std::string_view type_name);
  // An enum index checked against [0, count).
  bool enum_index(std::uint32_t& out, std::string_view type_name, std::uint32_t count);
  bool string(std::string& out);
  bool duration(Duration& out);
  // A tensor: the byte-range form while the thread's decode context is active, the
  // inline form otherwise. The result is a View into the buffer.
  bool tensor(morvex::Tensor& out);
  // Advances over n bytes when that many remain.
  bool skip(std::uint64_t n);

 private:
  bool need(std::uint64_t n);  // Truncated when fewer than n bytes remain
  bool varint(std::uint64_t& out, VarintWidth width);
  void advance(std::uint64_t n);

  const std::uint8_t* data_;
  std::uint64_t len_;
  std::uint64_t pos_ = 0;
  std::uint64_t consumed_ = 0;
  std::optional<DecodeError> error_;
};

// The per-thread decode context: the tensor data region of the model section being
// decoded. Activating it while it is active ends the process ("tensor decode context
// already in use"); the guard deactivates it on every way out.
class DecodeContextGuard {
 public:
  DecodeContextGuard(const std::uint8_t* region, std::uint64_t len);
  ~DecodeContextGuard();
  DecodeContextGuard(const DecodeContextGuard&) = delete;
  DecodeContextGuard& operator=(const DecodeContextGuard&) = delete;
};
bool decode_context_active();

// Position of the first byte that does not belong to well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF), or len when all is well.
std::uint64_t first_invalid_utf8(const std::uint8_t* s, std::uint64_t len);

// Enum traits: the type name carried by UnknownVariant and the number of variants.
template <class E>
struct EnumInfo;

// Decodes one value of T (a record, a primitive, an enum, an optional value or a fixed
// array) from the reader; on failure returns the first error. Defined in records.hpp.
template <class T>
qor_common::Result<T, DecodeError> decode(CountingReader& reader);

}  // namespace qormodel
