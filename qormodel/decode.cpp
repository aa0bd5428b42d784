/*
 * Turns a byte stream into typed values, checking lengths, markers and ranges as it goes. Reads
 * ask need() before they touch bytes and advance() after, and the first failure is kept in the
 * reader, so a caller can run through a whole record and test failed() once at the end. Tensors
 * come in two forms: while the thread has a decode context the stream holds byte offsets into a
 * separate region, otherwise the floats lie inline. In both, shape and strides must stay within
 * the float count before a Tensor is made.
 */
#include "qormodel/decode.hpp"

#include <cstring>

#include "qor-common/fatal.hpp"
#include "qor-common/format.hpp"

namespace qormodel {

namespace {

struct DecodeContext {
  bool active = false;
  const std::uint8_t* region = nullptr;
  std::uint64_t len = 0;
};

// One per thread, so a context opened on one thread does not change how another thread reads
// tensors.
thread_local DecodeContext g_context;

// Reads n bytes, least significant first, by starting from the last: 0x34 0x12 gives 0x12, then
// 0x1234. It checks no bounds, so callers make sure of n bytes beforehand; n may be at most 8.
std::uint64_t load_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

const char* width_name(VarintWidth w) {
  switch (w) {
    case VarintWidth::Bits32:
      return "32-bit";
    case VarintWidth::Bits64:
      return "64-bit";
    case VarintWidth::Bits128:
      return "128-bit";
    case VarintWidth::Reserved:
      return "reserved";
  }
  return "?";
}

}  // namespace

// Position of the first byte that does not belong to well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF), or len when all is well.
std::uint64_t first_invalid_utf8(const std::uint8_t* s, std::uint64_t len) {
  std::uint64_t i = 0;
  while (i < len) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int n = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      // After 0xE0 a second byte below 0xA0 would encode something under U+0800, which has a
      // shorter form; after 0xED one above 0x9F would encode a surrogate.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      // The same idea for four bytes: below 0x90 the value would fit three bytes, and above 0x8F
      // after 0xF4 it would pass U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // len - i includes the lead byte, so n + 1 bytes are needed. For 0xE2 0x82 at the end, n is 2
    // and 2 bytes are left, so the sequence is cut short and the lead's position is returned.
    if (len - i <= static_cast<std::uint64_t>(n)) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (int k = 2; k <= n; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += static_cast<std::uint64_t>(n) + 1;
  }
  return len;
}

namespace {

// Largest offset that four shape and stride slots reach, false when it overflows.
// A slot of size 0 means no element: reach stays "none".
bool layout_fits(const morvex::Slots& shape, const morvex::Slots& strides, std::uint64_t len) {
  std::uint64_t reach = 0;
  // Runs over all slots before the sum below, where shape[s] - 1 would wrap for a size of 0.
  for (int s = 0; s < 4; ++s) {
    if (shape[s] == 0) return true;
  }
  for (int s = 0; s < 4; ++s) {
    std::uint64_t step = 0;
    if (__builtin_mul_overflow(shape[s] - 1, strides[s], &step)) return false;
    if (__builtin_add_overflow(reach, step, &reach)) return false;
  }
  // Strictly less, since reach is an index: shape 1, 1, 2, 3 with strides 0, 0, 3, 1 reaches 3 + 2
  // = 5 and needs 6 floats.
  return reach < len;
}

}  // namespace

std::string DecodeError::describe() const {
  struct Visitor {
    std::string operator()(const Truncated& e) const {
      return qor_common::format("truncated: {} bytes missing", e.missing);
    }
    std::string operator()(const BadVarintMarker& e) const {
      return qor_common::format("bad varint marker: {} value announced in a {} field",
                                width_name(e.announced), width_name(e.field));
    }
    std::string operator()(const UnknownVariant& e) const {
      return qor_common::format("unknown variant of {}: {} is outside {}..{}",
                                std::string(e.type_name), e.found, e.min, e.max);
    }
    std::string operator()(const InvalidUtf8& e) const {
      return qor_common::format("invalid UTF-8 at byte {}", e.position);
    }
    std::string operator()(const InvalidBool& e) const {
      return qor_common::format("invalid bool byte {}", static_cast<unsigned>(e.byte));
    }
    std::string operator()(const DurationOverflow& e) const {
      return qor_common::format("duration overflow: {} s and {} ns", e.seconds, e.nanoseconds);
    }
    std::string operator()(const TooLarge&) const { return "inline tensor too large"; }
    std::string operator()(const Rejected& e) const { return std::string(e.message); }
  };
  return std::visit(Visitor{}, value);
}

bool CountingReader::fail(DecodeError::Value error) {
  // The first error wins; later ones are often only its consequences. The constant false lets
  // callers return the call directly.
  if (!error_) error_ = DecodeError{error};
  return false;
}

void CountingReader::advance(std::uint64_t n) {
  pos_ += n;
  // The running total stops at UINT64_MAX instead of wrapping.
  consumed_ = consumed_ > UINT64_MAX - n ? UINT64_MAX : consumed_ + n;
}

bool CountingReader::need(std::uint64_t n) {
  // After a failure further reads are refused here, which is why code walking a record's fields
  // may ignore the result of each read.
  if (failed()) return false;
  if (remaining() < n) return fail(DecodeError::Truncated{n - remaining()});
  return true;
}

bool CountingReader::skip(std::uint64_t n) {
  if (!need(n)) return false;
  advance(n);
  return true;
}

bool CountingReader::u8(std::uint8_t& out) {
  if (!need(1)) return false;
  out = data_[pos_];
  advance(1);
  return true;
}

bool CountingReader::varint(std::uint64_t& out, VarintWidth width) {
  if (!need(1)) return false;
  const std::uint8_t marker = data_[pos_];
  int extra = 0;
  // Values up to 250 are their own marker and take one byte. Larger markers announce 2, 4 or 8
  // bytes that follow; a small value in a wide form is accepted, so 251, 5, 0 reads as 5.
  if (marker <= 250) {
    out = marker;
    advance(1);
    return true;
  }
  switch (marker) {
    case 251:
      extra = 2;
      break;
    case 252:
      extra = 4;
      break;
    case 253:
      if (width == VarintWidth::Bits32)
        return fail(DecodeError::BadVarintMarker{width, VarintWidth::Bits64});
      extra = 8;
      break;
    case 254:
      return fail(DecodeError::BadVarintMarker{width, VarintWidth::Bits128});
    default:
      return fail(DecodeError::BadVarintMarker{width, VarintWidth::Reserved});
  }
  // Asks for marker and payload together before moving, so a cut value leaves the position at its
  // marker. With 251 and one byte after it, 3 are needed, 2 are left and 1 is reported missing.
  if (!need(1 + static_cast<std::uint64_t>(extra))) return false;
  out = load_le(data_ + pos_ + 1, extra);
  advance(1 + static_cast<std::uint64_t>(extra));
  return true;
}

bool CountingReader::varint_u32(std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!varint(v, VarintWidth::Bits32)) return false;
  out = static_cast<std::uint32_t>(v);  // at most 32 bits: 253 is refused above
  return true;
}

bool CountingReader::varint_u64(std::uint64_t& out) { return varint(out, VarintWidth::Bits64); }

bool CountingReader::f32(float& out) {
  if (!need(4)) return false;
  const std::uint32_t bits = static_cast<std::uint32_t>(load_le(data_ + pos_, 4));
  // Copies the bit pattern unchanged, so a NaN or an infinity is read without an error.
  std::memcpy(&out, &bits, 4);
  advance(4);
  return true;
}

bool CountingReader::boolean(bool& out) {
  std::uint8_t b = 0;
  if (!u8(b)) return false;
  if (b > 1) return fail(DecodeError::InvalidBool{b});
  out = b == 1;
  return true;
}

bool CountingReader::marker(bool& present, std::string_view type_name) {
  std::uint8_t b = 0;
  if (!u8(b)) return false;
  // The same byte rule as boolean(), but the error names the optional type and its range 0..1.
  if (b > 1) return fail(DecodeError::UnknownVariant{type_name, 0, 1, b});
  present = b == 1;
  return true;
}

bool CountingReader::enum_index(std::uint32_t& out, std::string_view type_name,
                                std::uint32_t count) {
  if (!varint_u32(out)) return false;
  // `out` already holds the refused number here, so callers may use it only when the result is
  // true. A count of 0 would make count - 1 wrap in the error.
  if (out >= count) return fail(DecodeError::UnknownVariant{type_name, 0, count - 1, out});
  return true;
}

bool CountingReader::string(std::string& out) {
  std::uint64_t n = 0;
  if (!varint_u64(n)) return false;
  // The length is checked before anything of that size exists.
  if (!need(n)) return false;
  // The position counts from the start of the string, not of the stream.
  const std::uint64_t bad = first_invalid_utf8(data_ + pos_, n);
  if (bad != n) return fail(DecodeError::InvalidUtf8{bad});
  out.assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(n));
  advance(n);
  return true;
}

bool CountingReader::duration(Duration& out) {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  if (!varint_u64(secs) || !varint_u32(nanos)) return false;
  constexpr std::uint32_t kBillion = 1'000'000'000;
  std::uint64_t carried = 0;
  // Whole seconds inside the nanoseconds are carried over: 1 s and 2500000000 ns become 3 s and
  // 500000000 ns. Only the addition to the seconds can overflow.
  if (__builtin_add_overflow(secs, nanos / kBillion, &carried))
    return fail(DecodeError::DurationOverflow{secs, nanos});
  out = Duration{carried, nanos % kBillion};
  return true;
}

bool CountingReader::tensor(morvex::Tensor& out) {
  const float* data = nullptr;
  std::uint64_t len = 0;
  // The stream gives start, end, axis count, four sizes and four strides. They are all read before
  // the first range check, so a cut record is reported as truncated rather than as a bad range.
  if (g_context.active) {
    std::uint64_t start = 0, end = 0;
    if (!varint_u64(start) || !varint_u64(end)) return false;
    morvex::Slots shape{}, strides{};
    std::uint64_t ndim = 0;
    if (!varint_u64(ndim)) return false;
    for (auto& v : shape) {
      if (!varint_u64(v)) return false;
    }
    for (auto& v : strides) {
      if (!varint_u64(v)) return false;
    }
    // The order test comes first so that end - start below cannot wrap; with end inside the
    // region, start is inside too.
    if (end < start || end > g_context.len)
      return fail(DecodeError::Rejected{kTensorOutsideRegion});
    if ((end - start) % 4 != 0) return fail(DecodeError::Rejected{kTensorLengthNotMultiple});
    const std::uint8_t* first = g_context.region + start;
    // Tests the address and not the offset, because the region's own base may be unaligned.
    if (reinterpret_cast<std::uintptr_t>(first) % 4 != 0)
      return fail(DecodeError::Rejected{kTensorMisaligned});
    data = reinterpret_cast<const float*>(first);
    len = (end - start) / 4;
    // Beyond the byte range: nothing read through the shape may leave the range.
    if (ndim > 4) return fail(DecodeError::Rejected{kTensorTooManyAxes});
    if (!layout_fits(shape, strides, len)) return fail(DecodeError::Rejected{kTensorLayoutOutside});
    out = morvex::Tensor::from_raw_parts(data, len, ndim, shape, strides);
    return true;
  }

  std::uint64_t n = 0;
  if (!varint_u64(n)) return false;
  // Keeps 4 * n from wrapping: at n = 2^62 the product would be 2^64, which is 0 in 64 bits, and
  // need() would let it through.
  if (n >= (std::uint64_t{1} << 62)) return fail(DecodeError::TooLarge{});
  if (!need(4 * n)) return false;
  const std::uint8_t* first = data_ + pos_;
  // Whether this holds depends on the buffer's address and on the length of everything read
  // before, including the varint for n.
  if (reinterpret_cast<std::uintptr_t>(first) % 4 != 0)
    return fail(DecodeError::Rejected{kTensorMisaligned});
  advance(4 * n);
  data = reinterpret_cast<const float*>(first);
  len = n;
  morvex::Slots shape{}, strides{};
  std::uint64_t ndim = 0;
  if (!varint_u64(ndim)) return false;
  // Four slots are stored whatever ndim says, so all of them are read to keep the stream in step.
  for (auto& v : shape) {
    if (!varint_u64(v)) return false;
  }
  for (auto& v : strides) {
    if (!varint_u64(v)) return false;
  }
  if (ndim > 4) return fail(DecodeError::Rejected{kTensorTooManyAxes});
  if (!layout_fits(shape, strides, len)) return fail(DecodeError::Rejected{kTensorLayoutOutside});
  out = morvex::Tensor::from_raw_parts(data, len, ndim, shape, strides);
  return true;
}

DecodeContextGuard::DecodeContextGuard(const std::uint8_t* region, std::uint64_t len) {
  // Contexts do not nest on a thread: the destructor clears the context instead of restoring an
  // earlier one, so an outer guard would lose its region.
  if (g_context.active) QOR_FATAL("tensor decode context already in use");
  g_context = DecodeContext{true, region, len};
}

DecodeContextGuard::~DecodeContextGuard() { g_context = DecodeContext{}; }

bool decode_context_active() { return g_context.active; }

}  // namespace qormodel
