/*
 * Validates sizes and tensor records before a network is built from them, turning a mismatch into
 * an error that carries the caller's label. The tensor checks share one test of presence, bounds
 * and layout and then compare shapes or value counts. The size checks use overflow-detecting
 * products, so a huge dimension is refused instead of wrapping to a small one.
 */
#include "morvex/custom_layers/common/checks.hpp"

#include <string>

namespace morvex::checks {

using qor_common::fail;

std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Multiplies from left to right, so an overflow of a * b gives nothing even when c is 0.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  auto ab = mul(a, b);
  if (!ab) return std::nullopt;
  return mul(*ab, c);
}

std::string dims_text(const TensorRecord& t) {
  std::string s = "[";
  const auto d = t.dims();
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(d[i]);
  }
  return s + "]";
}

namespace {

// Presence is tested first because the later messages print the tensor's shape.
Result<void> laid_out(const TensorRecord& t, std::string_view what) {
  if (!t.has_value()) return fail("{}: tensor is missing", what);
  if (!t.layout_in_bounds())
    return fail("{}: tensor of shape {} reaches outside its {} values", what, dims_text(t),
                t.len());
  if (!t.is_standard_layout())
    return fail("{}: tensor of shape {} is not in standard layout", what, dims_text(t));
  return {};
}

}  // namespace

Result<void> matrix(const TensorRecord& t, std::uint64_t rows, std::uint64_t cols,
                    std::string_view what) {
  QOR_TRY(laid_out(t, what));
  if (t.ndim() != 2 || t.dim(0) != rows || t.dim(1) != cols)
    return fail("{}: tensor of shape {}, expected [{}, {}]", what, dims_text(t), rows, cols);
  return {};
}

Result<void> vector(const TensorRecord& t, std::uint64_t n, std::string_view what) {
  QOR_TRY(laid_out(t, what));
  // Compares the number of values and not the axes, so [n], [1, n] and [n, 1] all pass.
  if (t.numel() != n)
    return fail("{}: tensor of shape {} holds {} values, expected {}", what, dims_text(t),
                t.numel(), n);
  return {};
}

Result<void> optional_vector(const TensorRecord& t, std::uint64_t n, std::string_view what) {
  if (!t.has_value()) return {};
  return vector(t, n, what);
}

Result<std::uint64_t> conv_length(std::uint64_t in, std::uint64_t pad, std::uint64_t kernel,
                                  std::uint64_t dilation, std::uint64_t stride,
                                  std::string_view what) {
  if (kernel == 0 || dilation == 0 || stride == 0)
    return fail("{}: kernel {}, dilation {} and stride {} must be at least 1", what, kernel,
                dilation, stride);
  // The dilated kernel's extent less one. A kernel of 0 was refused above, so kernel - 1 cannot
  // wrap.
  auto span = mul(dilation, kernel - 1);
  std::uint64_t padded = 0;
  if (!span || __builtin_add_overflow(in, pad, &padded) || padded < *span + 1)
    return fail("{}: {} positions with padding {} are fewer than the kernel extent of {}", what,
                in, pad, span ? *span + 1 : 0);
  // For 10 positions, padding 2, kernel 3, dilation 2 and stride 2, span is 4 and the result is
  // (12 - 4 - 1) / 2 + 1 = 4; the division drops a last partial step.
  return (padded - *span - 1) / stride + 1;
}

}  // namespace morvex::checks

namespace morvex::checks {

Result<void> conv_tensors_fit(std::uint64_t in, std::uint64_t out, std::uint64_t kh,
                              std::uint64_t kw, std::uint64_t oh, std::uint64_t ow,
                              std::string_view what) {
  // The element size is included here, so both products below are in bytes. A 100x50 output gives
  // 20000; with 16 input channels and a 3x3 kernel the column matrix takes 20000 * 144 = 2880000
  // bytes.
  const auto positions = mul(oh, ow, sizeof(float));
  const auto rows = mul(in, kh, kw);
  const auto columns = positions && rows ? mul(*positions, *rows) : std::nullopt;
  const auto output = positions ? mul(*positions, out) : std::nullopt;
  // A product that overflowed counts as too large, while one of exactly MAX_TENSOR_BYTES is
  // accepted.
  if (!columns || !output || *columns > MAX_TENSOR_BYTES || *output > MAX_TENSOR_BYTES) {
    return qor_common::fail("{}: a {}x{} output of {} channels from {} channels and a {}x{} kernel "
                            "needs more than {} bytes",
                            what, oh, ow, out, in, kh, kw, MAX_TENSOR_BYTES);
  }
  return {};
}

}  // namespace morvex::checks
