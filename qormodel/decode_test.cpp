// The value encoding: each primitive from hand-made bytes, the tensor checks with and
// without the decode context, and the context's per-thread rules.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "qormodel/codec.hpp"
#include "qormodel/decode.hpp"
#include "qormodel/records.hpp"
#include "testing/support/alloc_counter.hpp"

namespace qormodel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the low n bytes of v, least significant first: le(5, 8) is a 5 followed by seven zero
// bytes. n may be at most 8, since a shift by 64 bits is undefined.
Bytes le(std::uint64_t v, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
// Joins the pieces in order. A braced piece is a list of byte values, not a count and a fill
// value: {2, 252} is two bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The failed() check comes first because error() is an empty optional until a read fails. A
// different kind of error is reported through describe(), so the test log shows what was found.
testing::AssertionResult truncated(const CountingReader& r, std::uint64_t missing) {
  if (!r.failed()) return testing::AssertionFailure() << "did not fail";
  const auto* t = r.error()->get_if<DecodeError::Truncated>();
  if (t == nullptr) return testing::AssertionFailure() << r.error()->describe();
  if (t->missing != missing) return testing::AssertionFailure() << "missing " << t->missing;
  return testing::AssertionSuccess();
}

// --- varints --------------------------------------------------------------------------------

struct VarintCase {
  const char* name;
  Bytes bytes;
  VarintWidth field;
  // value and length are compared only when refused is 0; announced counts only for 1 and missing
  // only for 2. The other columns of a row are fillers.
  std::uint64_t value;    // when accepted
  std::uint64_t length;   // bytes consumed when accepted
  int refused;            // 0 accepted, 1 bad marker, 2 truncated
  VarintWidth announced;  // bad marker
  std::uint64_t missing;  // truncated
};

class VarintTest : public testing::TestWithParam<VarintCase> {};

TEST_P(VarintTest, Decodes) {
  const auto& c = GetParam();
  CountingReader r(c.bytes.data(), c.bytes.size());
  std::uint64_t v = 0;
  bool ok = false;
  // The two reads take outputs of different widths, so the 32-bit result is widened into v and
  // both share the checks below.
  if (c.field == VarintWidth::Bits32) {
    std::uint32_t v32 = 0;
    ok = r.varint_u32(v32);
    v = v32;
  } else {
    ok = r.varint_u64(v);
  }
  switch (c.refused) {
    case 0:
      // gtest evaluates the streamed text only when the assertion fails. That matters here,
      // because after a successful read there is no error to dereference.
      ASSERT_TRUE(ok) << r.error()->describe();
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(r.position(), c.length);
      EXPECT_EQ(r.consumed(), c.length);
      break;
    case 1: {
      ASSERT_FALSE(ok);
      const auto* e = r.error()->get_if<DecodeError::BadVarintMarker>();
      ASSERT_NE(e, nullptr) << r.error()->describe();
      EXPECT_EQ(e->field, c.field);
      EXPECT_EQ(e->announced, c.announced);
      break;
    }
    default:
      EXPECT_TRUE(truncated(r, c.missing));
  }
}

constexpr auto k32 = VarintWidth::Bits32;
constexpr auto k64 = VarintWidth::Bits64;

// A longer form than needed is accepted, as 5 in the u16 form shows, but the marker must fit the
// field: the u64 form is refused in a u32 field even though its value 5 would fit. missing counts
// only the bytes lacking: {253, 1, 2} has 2 of the 8 bytes after the marker, so 6 are missing.
INSTANTIATE_TEST_SUITE_P(
    Forms, VarintTest,
    testing::Values(
        VarintCase{"one_byte", {5}, k64, 5, 1, 0, k64, 0},
        VarintCase{"largest_one_byte", {250}, k32, 250, 1, 0, k64, 0},
        VarintCase{"u16_form_of_5", {251, 5, 0}, k32, 5, 3, 0, k64, 0},
        VarintCase{"u32_form", cat({{252}, le(0xDEADBEEF, 4)}), k32, 0xDEADBEEF, 5, 0, k64, 0},
        VarintCase{"u64_form", cat({{253}, le(1ull << 40, 8)}), k64, 1ull << 40, 9, 0, k64, 0},
        VarintCase{"u64_form_in_u32_field", cat({{253}, le(5, 8)}), k32, 0, 0, 1, k64, 0},
        VarintCase{"marker_254_in_u64", {254}, k64, 0, 0, 1, VarintWidth::Bits128, 0},
        VarintCase{"marker_254_in_u32", {254}, k32, 0, 0, 1, VarintWidth::Bits128, 0},
        VarintCase{"marker_255", {255}, k64, 0, 0, 1, VarintWidth::Reserved, 0},
        VarintCase{"nothing_left", {}, k64, 0, 0, 2, k64, 1},
        VarintCase{"u16_form_cut", {251, 5}, k64, 0, 0, 2, k64, 1},
        VarintCase{"u64_form_cut", {253, 1, 2}, k64, 0, 0, 2, k64, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// --- other primitives -----------------------------------------------------------------------

TEST(PrimitiveTest, BoolAndMarkers) {
  for (std::uint8_t b : {0, 1}) {
    CountingReader r(&b, 1);
    // v starts as the opposite of the expected result, so a read that returned true without
    // writing v would be noticed.
    bool v = b == 0;
    ASSERT_TRUE(r.boolean(v));
    EXPECT_EQ(v, b == 1);
  }
  const std::uint8_t two = 2;
  CountingReader bad_bool(&two, 1);
  bool v = false;
  EXPECT_FALSE(bad_bool.boolean(v));
  ASSERT_TRUE(bad_bool.error()->is<DecodeError::InvalidBool>());
  EXPECT_EQ(bad_bool.error()->get_if<DecodeError::InvalidBool>()->byte, 2);

  // The same byte 2 gives another error here: a marker reports UnknownVariant with the range 0 to
  // 1 and the caller's type name, where a bool reports InvalidBool. The name is kept as a
  // string_view, so it has to be static text such as this literal.
  CountingReader bad_marker(&two, 1);
  bool present = false;
  EXPECT_FALSE(bad_marker.marker(present, "Option<f32>"));
  const auto* e = bad_marker.error()->get_if<DecodeError::UnknownVariant>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type_name, "Option<f32>");
  EXPECT_EQ(e->min, 0u);
  EXPECT_EQ(e->max, 1u);
  EXPECT_EQ(e->found, 2u);
}

TEST(PrimitiveTest, FloatIsFourLittleEndianBytes) {
  // Read with the least significant byte first this is 0x3F800000, the IEEE 754 pattern of 1.0f.
  // The cut reader below sees 2 of the 4 bytes, so 2 are missing.
  const Bytes one{0x00, 0x00, 0x80, 0x3F};
  CountingReader r(one.data(), one.size());
  float f = 0;
  ASSERT_TRUE(r.f32(f));
  EXPECT_EQ(f, 1.0f);
  CountingReader cut(one.data(), 2);
  EXPECT_FALSE(cut.f32(f));
  EXPECT_TRUE(truncated(cut, 2));
}

TEST(PrimitiveTest, EnumIndexIsCheckedAgainstItsVariants) {
  // The index is a varint, so any form that fits will do: {251, 3, 0} is 3 in the u16 form. 6 is
  // the last valid index and 7 the first one refused.
  const Bytes linear{6}, seven{7}, long_form{251, 3, 0};
  Activation a = Activation::ReLU;
  {
    CountingReader r(linear.data(), linear.size());
    detail::read_value(r, a);
    ASSERT_FALSE(r.failed());
    EXPECT_EQ(a, Activation::Linear);
  }
  {
    CountingReader r(long_form.data(), long_form.size());
    detail::read_value(r, a);
    ASSERT_FALSE(r.failed());
    EXPECT_EQ(a, Activation::Sigmoid);
  }
  CountingReader r(seven.data(), seven.size());
  // The outcome is taken from the reader, which holds the error after a failed read.
  detail::read_value(r, a);
  const auto* e = r.error()->get_if<DecodeError::UnknownVariant>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type_name, "Activation");
  EXPECT_EQ(e->max, 6u);
  EXPECT_EQ(e->found, 7u);
}

struct StringCase {
  const char* name;
  Bytes bytes;
  const char* value;  // nullptr: refused
  std::uint64_t invalid_at;
  std::uint64_t missing;  // refused as truncated when non-zero
};

class StringTest : public testing::TestWithParam<StringCase> {};

// Each row takes one of three paths: a non-null value means accepted, otherwise a non-zero missing
// means truncated, otherwise the string is refused as invalid UTF-8 at invalid_at.
TEST_P(StringTest, Decodes) {
  const auto& c = GetParam();
  CountingReader r(c.bytes.data(), c.bytes.size());
  std::string s;
  const bool ok = r.string(s);
  if (c.value != nullptr) {
    ASSERT_TRUE(ok) << r.error()->describe();
    EXPECT_EQ(s, c.value);
    EXPECT_EQ(r.remaining(), 0u);
  } else if (c.missing != 0) {
    EXPECT_TRUE(truncated(r, c.missing));
  } else {
    ASSERT_FALSE(ok);
    const auto* e = r.error()->get_if<DecodeError::InvalidUtf8>();
    ASSERT_NE(e, nullptr) << r.error()->describe();
    EXPECT_EQ(e->position, c.invalid_at);
  }
}

// The first byte of each row is the string length. The invalid position is that of the sequence's
// lead byte, not of the byte that breaks it: 'a', 0xC3, 0x28 fails at 1. In the row cut one byte
// short, length 3 covers 'a', 0xE2 and 0x82, so 0xAC lies outside the string and must not be used
// to complete the sequence. In the last row 1 of 3 bytes is present, so 2 are missing.
INSTANTIATE_TEST_SUITE_P(
    Strings, StringTest,
    testing::Values(
        StringCase{"empty", {0}, "", 0, 0}, StringCase{"ascii", {2, 'a', 'b'}, "ab", 0, 0},
        StringCase{"multibyte", {9, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9D, 0x84, 0x9E},
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", 0, 0},
        StringCase{"bad_continuation", {3, 'a', 0xC3, 0x28}, nullptr, 1, 0},
        StringCase{"overlong", {2, 0xC0, 0x80}, nullptr, 0, 0},
        StringCase{"surrogate", {4, 'x', 0xED, 0xA0, 0x80}, nullptr, 1, 0},
        StringCase{"above_10ffff", {4, 0xF4, 0x90, 0x80, 0x80}, nullptr, 0, 0},
        StringCase{"cut_sequence", {2, 'a', 0xE2}, nullptr, 1, 0},
        // One byte short; the byte after the string would complete the sequence.
        StringCase{"cut_one_short_before_continuation", {3, 'a', 0xE2, 0x82, 0xAC}, nullptr, 1, 0},
        StringCase{"length_past_end", {3, 'a'}, nullptr, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrimitiveTest, HugeStringLengthFailsBeforeAnyAllocation) {
  // The length claims 2^62 bytes while one remains, so the read must be refused by comparing
  // lengths, before the output string is grown. The missing count is 2^62 - 1.
  const Bytes bytes = cat({{253}, le(std::uint64_t{1} << 62, 8), {'a'}});
  CountingReader r(bytes.data(), bytes.size());
  std::string s;
  // Created after the input vector, so that building the input comes before the counted stretch.
  testing_support::AllocationCounter counter;
  EXPECT_FALSE(r.string(s));
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(truncated(r, (std::uint64_t{1} << 62) - 1));
}

TEST(PrimitiveTest, DurationCarriesNanoseconds) {
  // The seconds are the single byte 2; 252 is the marker of the 4-byte nanoseconds. 1,500,000,000
  // ns carries one second, which leaves 3 s and 500,000,000 ns.
  const Bytes bytes = cat({{2, 252}, le(1'500'000'000, 4)});
  CountingReader r(bytes.data(), bytes.size());
  Duration d;
  ASSERT_TRUE(r.duration(d));
  EXPECT_EQ(d, (Duration{3, 500'000'000}));

  // The seconds are already at the largest u64, so the one second carried from 10^9 ns cannot be
  // added. The error holds both values as read, before any carry.
  const Bytes overflow = cat({{253}, le(UINT64_MAX, 8), {252}, le(1'000'000'000, 4)});
  CountingReader o(overflow.data(), overflow.size());
  EXPECT_FALSE(o.duration(d));
  const auto* e = o.error()->get_if<DecodeError::DurationOverflow>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->seconds, UINT64_MAX);
  EXPECT_EQ(e->nanoseconds, 1'000'000'000u);
}

TEST(PrimitiveTest, ReaderKeepsTheFirstError) {
  // 2 is not a valid bool, while 7 alone would be a valid one-byte varint. The second read
  // therefore fails only because of the kept error.
  const Bytes bytes{2, 7};
  CountingReader r(bytes.data(), bytes.size());
  bool b = false;
  EXPECT_FALSE(r.boolean(b));
  std::uint64_t v = 0;
  EXPECT_FALSE(r.varint_u64(v));  // the reader stays failed
  EXPECT_TRUE(r.error()->is<DecodeError::InvalidBool>());
}

TEST(RecordTest, LinearParamsWithoutBiasIsWeightThenZero) {
  alignas(64) float region[4] = {1, 2, 3, 4};
  const auto* base = reinterpret_cast<const std::uint8_t*>(region);
  // In order: start 0, end 16, ndim 1, shape 1 1 1 4, strides 4 4 4 1, and a final 0 marking the
  // bias as absent.
  const Bytes bytes{0, 16, 1, 1, 1, 1, 4, 4, 4, 4, 1, 0};
  // Must be active before the decode, as it selects the byte-range form of the tensor. The weight
  // then points straight into region, which has to outlive it.
  DecodeContextGuard guard(base, sizeof(region));
  CountingReader r(bytes.data(), bytes.size());
  auto linear = decode<LinearParams>(r);
  ASSERT_TRUE(linear.ok()) << linear.error().describe();
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(linear.value().weight.data(), region);
  EXPECT_TRUE(linear.value().bias.is_absent());

  // A GRU record with all four layers absent is its count and four zero bytes.
  const Bytes gru{3, 0, 0, 0, 0};
  CountingReader g(gru.data(), gru.size());
  auto params = decode<GruParams>(g);
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(params.value().count, 3u);
  for (const auto& layer : params.value().layers) EXPECT_FALSE(layer.has_value());
  EXPECT_EQ(g.remaining(), 0u);
}

// --- tensors -------------------------------------------------------------------------------

struct TensorCase {
  const char* name;
  Bytes bytes;               // start, end, ndim, shape x4, strides x4
  // An empty refusal selects the accepted path; otherwise the exact message is compared, so a row
  // also pins which check fires first.
  std::string_view refusal;  // empty: accepted
  std::uint64_t start_elem;  // accepted: data - region, in floats
  std::uint64_t len;
};

class RangeTensorTest : public testing::TestWithParam<TensorCase> {};

Bytes tensor_bytes(std::uint64_t start, std::uint64_t end, std::uint64_t ndim,
                   std::array<std::uint64_t, 4> shape, std::array<std::uint64_t, 4> strides) {
  Bytes out;
  auto put = [&](std::uint64_t v) {
    // Values above 250 need a marker, as the bytes from 251 up are not one-byte values. They are
    // written in the 8-byte form whatever their size.
    if (v <= 250) {
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      out.push_back(253);
      const auto b = le(v, 8);
      out.insert(out.end(), b.begin(), b.end());
    }
  };
  put(start);
  put(end);
  put(ndim);
  for (auto v : shape) put(v);
  for (auto v : strides) put(v);
  return out;
}

TEST_P(RangeTensorTest, ChecksTheRange) {
  const auto& c = GetParam();
  // 64 bytes, or 16 floats: the bound that the end offsets in the table are measured against. The
  // alignment makes each start offset that is a multiple of 4 a valid float address.
  alignas(64) float region[16] = {};
  const auto* base = reinterpret_cast<const std::uint8_t*>(region);
  DecodeContextGuard guard(base, sizeof(region));
  CountingReader r(c.bytes.data(), c.bytes.size());
  morvex::Tensor t;
  const bool ok = r.tensor(t);
  if (c.refusal.empty()) {
    ASSERT_TRUE(ok) << r.error()->describe();
    EXPECT_EQ(t.storage(), morvex::TensorStorage::View);
    EXPECT_EQ(t.data(), region + c.start_elem);
    EXPECT_EQ(t.len(), c.len);
  } else {
    ASSERT_FALSE(ok);
    const auto* e = r.error()->get_if<DecodeError::Rejected>();
    ASSERT_NE(e, nullptr) << r.error()->describe();
    EXPECT_EQ(e->message, c.refusal);
  }
}

// With 3 elements on an axis the last one sits at 2 x 2^63 = 2^64, which wraps to 0 in 64 bits.
// Unchecked arithmetic would take that layout to be inside the data.
constexpr std::uint64_t kBig = std::uint64_t{1} << 63;

// The layout check looks at the furthest element. The transposed view has 24 bytes, so 6 floats,
// and its last index is 2 x 1 + 1 x 3 = 5, which fits; shape 2 by 3 with strides 3 and 1 also
// reaches 5, but has only 4 floats. All four slots count whatever ndim says: the leading slot of 2
// with stride 4 reaches 4 + 3 = 7. A range that is both misaligned and past the region reports the
// region.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeTensorTest,
    testing::Values(
        TensorCase{"whole_region", tensor_bytes(0, 64, 2, {1, 1, 4, 4}, {16, 16, 4, 1}), {}, 0, 16},
        TensorCase{"zero_elements", tensor_bytes(8, 8, 1, {1, 1, 1, 0}, {0, 0, 0, 1}), {}, 2, 0},
        TensorCase{"all_zero_record", tensor_bytes(0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}), {}, 0, 0},
        TensorCase{"transposed_view", tensor_bytes(16, 40, 2, {1, 1, 3, 2}, {6, 6, 1, 3}), {}, 4, 6},
        TensorCase{"end_past_region", tensor_bytes(0, 68, 1, {1, 1, 1, 17}, {17, 17, 17, 1}),
                   kTensorOutsideRegion, 0, 0},
        TensorCase{"end_before_start", tensor_bytes(8, 4, 1, {1, 1, 1, 1}, {1, 1, 1, 1}),
                   kTensorOutsideRegion, 0, 0},
        TensorCase{"odd_length", tensor_bytes(0, 6, 1, {1, 1, 1, 1}, {1, 1, 1, 1}),
                   kTensorLengthNotMultiple, 0, 0},
        TensorCase{"misaligned_start", tensor_bytes(2, 10, 1, {1, 1, 1, 2}, {2, 2, 2, 1}),
                   kTensorMisaligned, 0, 0},
        TensorCase{"range_checked_before_alignment", tensor_bytes(2, 100, 1, {1, 1, 1, 1}, {1, 1, 1, 1}),
                   kTensorOutsideRegion, 0, 0},
        TensorCase{"shape_past_len", tensor_bytes(0, 16, 2, {1, 1, 2, 3}, {6, 6, 3, 1}),
                   kTensorLayoutOutside, 0, 0},
        TensorCase{"one_value_past_len", tensor_bytes(0, 16, 1, {1, 1, 1, 5}, {5, 5, 5, 1}),
                   kTensorLayoutOutside, 0, 0},
        TensorCase{"leading_slot_past_len", tensor_bytes(0, 16, 1, {2, 1, 1, 4}, {4, 4, 4, 1}),
                   kTensorLayoutOutside, 0, 0},
        TensorCase{"stride_overflow", tensor_bytes(0, 16, 2, {1, 1, 3, 1}, {1, 1, kBig, 1}),
                   kTensorLayoutOutside, 0, 0},
        TensorCase{"five_axes", tensor_bytes(0, 16, 5, {1, 1, 1, 4}, {4, 4, 4, 1}),
                   kTensorTooManyAxes, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InlineTensorTest, BorrowsAlignedDataInPlace) {
  // Count 2, eight bytes of data, then ndim, shape and strides; placed so that the
  // data lands on a 4-byte boundary.
  alignas(64) std::uint8_t buf[64] = {};
  const float values[2] = {1.5f, -2.0f};
  // The one-byte count sits at offset 3 so that the data begins at offset 4.
  buf[3] = 2;
  std::memcpy(buf + 4, values, 8);
  const std::uint8_t tail[] = {1, 1, 1, 1, 2, 2, 2, 2, 1};
  std::memcpy(buf + 12, tail, sizeof(tail));
  // The inline form is read only while no context is active on this thread, so a guard left over
  // from elsewhere would change what this test decodes.
  ASSERT_FALSE(decode_context_active());
  CountingReader r(buf + 3, 1 + 8 + sizeof(tail));
  morvex::Tensor t;
  ASSERT_TRUE(r.tensor(t)) << r.error()->describe();
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(t.data()), buf + 4);
  EXPECT_EQ(t.len(), 2u);
  EXPECT_EQ(t.data()[1], -2.0f);
  EXPECT_EQ(r.remaining(), 0u);

  CountingReader misaligned(buf + 2, 20);  // data would start at buf + 3
  // Setting the count after the reader is built works because the reader holds a pointer to the
  // buffer and reads nothing until tensor() is called.
  buf[2] = 2;
  EXPECT_FALSE(misaligned.tensor(t));
  ASSERT_TRUE(misaligned.error()->is<DecodeError::Rejected>());
  EXPECT_EQ(misaligned.error()->get_if<DecodeError::Rejected>()->message, kTensorMisaligned);

  // 2^62 floats of 4 bytes make 2^64 bytes, one more than a u64 can hold. This is reported as
  // TooLarge, not as Truncated, although no data follows the count.
  const Bytes too_large = cat({{253}, le(std::uint64_t{1} << 62, 8)});
  CountingReader big(too_large.data(), too_large.size());
  EXPECT_FALSE(big.tensor(t));
  EXPECT_TRUE(big.error()->is<DecodeError::TooLarge>());

  // Four floats need 16 bytes and 4 are present, so 12 are missing. The length is tested before
  // the alignment, as the data here starts one byte into the vector.
  const Bytes short_data{4, 0, 0, 0, 0};
  CountingReader cut(short_data.data(), short_data.size());
  EXPECT_FALSE(cut.tensor(t));
  EXPECT_TRUE(truncated(cut, 12));
}

// --- the decode context ----------------------------------------------------------------------

TEST(DecodeContextTest, IsPerThreadAndEndsWithItsGuard) {
  alignas(64) std::uint8_t region[64] = {};
  {
    DecodeContextGuard guard(region, sizeof(region));
    EXPECT_TRUE(decode_context_active());
    // Starts as true so that the false expected below can only come from the new thread. The join
    // makes its write visible before the check, while the guard of this thread is still active.
    bool other = true;
    std::thread([&] { other = decode_context_active(); }).join();
    EXPECT_FALSE(other);
  }
  EXPECT_FALSE(decode_context_active());
}

// gtest runs the statement in a child process, so the fatal exit does not end the test program,
// and the context of this thread is left inactive for later tests.
TEST(DecodeContextDeathTest, NestedActivationEndsTheProcess) {
  alignas(64) std::uint8_t region[64] = {};
  EXPECT_DEATH(
      {
        DecodeContextGuard outer(region, sizeof(region));
        DecodeContextGuard inner(region, sizeof(region));
      },
      "tensor decode context already in use");
}

}  // namespace
}  // namespace qormodel
