/*
 * Surrounds the last two axes of a tensor with zeros. pad_copy works out the enlarged sizes, takes
 * an uninitialised stack tensor and passes it to pad_into_tensor_with, which must therefore write
 * every value. When no rows are added, each destination row is written left to right; otherwise
 * the destination is cleared first and the source rows are copied in.
 */
#include "morvex/tensor/pad.hpp"

#include <algorithm>
#include <cstring>

#include "qor-common/fatal.hpp"

namespace morvex {
namespace pad {
namespace {

// Ends the process unless [start, start + count) lies within len values.
void check_block(std::uint64_t start, std::uint64_t count, std::uint64_t len) {
  if (count == 0) return;
  // Subtracting after the start test avoids a start + count that could wrap. With start 6, count 4
  // and len 8, 4 > 2 fails and index 9 is reported.
  if (start >= len || count > len - start) [[unlikely]]
    fail_index_out_of_range(start >= len ? start : start + count - 1, len, __FILE__, __LINE__);
}

}  // namespace

void pad_into_tensor_with(const TensorRecord& source, TensorMut& destination, const Pads& pads) {
  // Rows are moved as blocks, so both sides must be plain row-major runs.
  QOR_CHECK(source.is_standard_layout() && destination.is_standard_layout(),
            "padding reads and writes tensors in standard layout");
  const auto [left, right, top, bottom] = pads;
  const Slots& s = source.shape();
  const Slots& d = destination.shape();
  const std::uint64_t W = s[3], H = s[2], C = s[1];
  const std::uint64_t rows = s[0] * s[1] * s[2];
  const std::uint64_t Wd = d[3], Hd = d[2], Cd = d[1];
  const float* src = source.data();
  float* dst = destination.data();
  std::uint64_t padded_w = 0, padded_h = 0;
  if (__builtin_add_overflow(left, W, &padded_w) ||
      __builtin_add_overflow(padded_w, right, &padded_w) ||
      __builtin_add_overflow(top, H, &padded_h) ||
      __builtin_add_overflow(padded_h, bottom, &padded_h)) [[unlikely]] {
    QOR_FATAL("padding {} {} {} {} overflows the tensor's sizes", left, right, top, bottom);
  }
  if (W == 0 && left == 0 && right == 0) return;  // rows of nothing

  if (top == 0 && bottom == 0) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      // With W 3, left 1 and right 2, Wd is 6: row 1 reads values 3 to 5, writes them at 7 to 9
      // and zeroes 6, 10 and 11.
      const std::uint64_t at = r * Wd;
      check_block(r * W, W, source.len());
      check_block(at, padded_w, destination.len());
      std::fill_n(dst + at, left, 0.0f);
      // memcpy must not get a null pointer even for zero bytes, and an empty tensor may have no
      // buffer.
      if (W != 0) std::memcpy(dst + at + left, src + r * W, W * sizeof(float));
      std::fill_n(dst + at + left + W, right, 0.0f);
    }
    return;
  }
  // Rows are added: clear everything once, then place the source rows.
  std::fill_n(dst, destination.len(), 0.0f);
  for (std::uint64_t n = 0; n < s[0]; ++n) {
    for (std::uint64_t c = 0; c < C; ++c) {
      for (std::uint64_t y = 0; y < H; ++y) {
        const std::uint64_t r = (n * C + c) * H + y;
        // With Wd 5, Hd 4, top 1 and left 2, source row y = 1 of n = 0, c = 0 lands at (1 + 1) * 5
        // + 2 = 12.
        const std::uint64_t at = ((n * Cd + c) * Hd + y + top) * Wd + left;
        check_block(r * W, W, source.len());
        check_block(at, W, destination.len());
        if (W != 0) std::memcpy(dst + at, src + r * W, W * sizeof(float));
      }
    }
  }
}

}  // namespace pad

TensorMut Tensor::pad_copy(const std::array<std::uint64_t, 4>& pads, ArenaContext& context) const {
  Slots slots = shape();
  // Slots are right-aligned, so slot 3 is the last axis whatever ndim is.
  if (__builtin_add_overflow(slots[3], pads[0], &slots[3]) ||
      __builtin_add_overflow(slots[3], pads[1], &slots[3]) ||
      __builtin_add_overflow(slots[2], pads[2], &slots[2]) ||
      __builtin_add_overflow(slots[2], pads[3], &slots[2])) [[unlikely]] {
    QOR_FATAL("pad_copy: padding {} {} {} {} overflows the tensor's sizes", pads[0], pads[1],
              pads[2], pads[3]);
  }
  TensorMut out = TensorMut::temporary_uninit(context, Dims(Shape::with_dim(slots, ndim())));
  pad::pad_into_tensor_with(*this, out, pads);
  return out;
}

}  // namespace morvex
