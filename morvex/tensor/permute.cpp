#include "morvex/tensor/permute.hpp"

#include <algorithm>

#include "qor-common/fatal.hpp"

namespace morvex {
namespace permute {
namespace {

// The fast paths read the whole source as one run and write as many values: both
// ranges are checked once, up front.
void check_runs(const TensorRecord& source, std::uint64_t dst_len) {
  const std::uint64_t n = source.numel();
  if (n == 0) return;
  MORVEX_CHECK_INDEX(n - 1, source.len());
  MORVEX_CHECK_INDEX(n - 1, dst_len);
}

void check_fast_source(const TensorRecord& source, std::uint64_t ndim) {
  QOR_CHECK(source.ndim() == ndim && source.is_standard_layout(),
            "a permutation fast path needs a {}-axis source in standard layout", ndim);
}

// The 4-axis fast paths: reads the source in order and writes value (a, b, c, d) at
// dst_index(a, b, c, d, B, C, D), B, C, D being the sizes of source axes 1 to 3.
template <class DstIndex>
void scatter_4d(const TensorRecord& source, float* dst, std::uint64_t dst_len,
                DstIndex dst_index) {
  check_fast_source(source, 4);
  check_runs(source, dst_len);
  const std::uint64_t A = source.dim(0), B = source.dim(1), C = source.dim(2), D = source.dim(3);
  const float* src = source.data();
  for (std::uint64_t a = 0; a < A; ++a)
    for (std::uint64_t b = 0; b < B; ++b)
      for (std::uint64_t c = 0; c < C; ++c)
        for (std::uint64_t d = 0; d < D; ++d) dst[dst_index(a, b, c, d, B, C, D)] = *src++;
}

// A permutation of a contiguous source seen with its unit axes dropped and the axes that
// stay neighbours merged: no axes left (a copy), or [batch, rows, cols] -> [batch, cols,
// rows] (a transpose per batch entry). Any other form is left to the paths below.
struct Collapsed {
  bool copy = false;
  bool transpose = false;
  std::uint64_t batch = 1, rows = 1, cols = 1;
};

Collapsed collapse(const TensorRecord& source, std::span<const std::uint64_t> perm) {
  // Source axes in destination order, without unit axes.
  std::uint64_t axis[4], size[4];
  std::uint64_t n = 0;
  for (const std::uint64_t p : perm) {
    if (source.dim(p) == 1) continue;
    axis[n] = p;
    size[n] = source.dim(p);
    ++n;
  }
  // Runs of source axes that stay in order next to each other are one axis.
  std::uint64_t group_first[4], group_size[4];
  std::uint64_t groups = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    bool follows = false;
    if (groups > 0) {
      // The previous kept source axis, in source order, just before this one?
      std::uint64_t prev = axis[k - 1], next_kept = prev + 1;
      while (next_kept < source.ndim() && source.dim(next_kept) == 1) ++next_kept;
      follows = next_kept == axis[k];
    }
    if (follows) {
      group_size[groups - 1] *= size[k];
    } else {
      group_first[groups] = axis[k];
      group_size[groups] = size[k];
      ++groups;
    }
  }
  Collapsed c;
  if (groups <= 1) {
    c.copy = true;
    return c;
  }
  // Groups in destination order; their order in the source decides the form.
  const auto before = [&](std::uint64_t i, std::uint64_t j) { return group_first[i] < group_first[j]; };
  if (groups == 2 && before(1, 0)) {
    c.transpose = true;
    c.rows = group_size[1];
    c.cols = group_size[0];
    return c;
  }
  if (groups == 3 && before(0, 2) && before(2, 1)) {
    c.transpose = true;
    c.batch = group_size[0];
    c.rows = group_size[2];
    c.cols = group_size[1];
    return c;
  }
  return c;  // neither: the caller takes its other paths
}

// dst [batch, cols, rows] from src [batch, rows, cols]: each destination row written in
// order.
void batched_transpose(const float* src, float* dst, std::uint64_t batch, std::uint64_t rows,
                       std::uint64_t cols) {
  for (std::uint64_t b = 0; b < batch; ++b) {
    const float* s = src + b * rows * cols;
    float* d = dst + b * rows * cols;
    for (std::uint64_t c = 0; c < cols; ++c)
      for (std::uint64_t r = 0; r < rows; ++r) d[c * rows + r] = s[r * cols + c];
  }
}

}  // namespace

void permute_3d_021_std_layout(const TensorRecord& source, float* dst, std::uint64_t dst_len) {
  check_fast_source(source, 3);
  check_runs(source, dst_len);
  const std::uint64_t A = source.dim(0), B = source.dim(1), C = source.dim(2);
  const float* src = source.data();
  for (std::uint64_t a = 0; a < A; ++a)
    for (std::uint64_t b = 0; b < B; ++b)
      for (std::uint64_t c = 0; c < C; ++c) dst[(a * C + c) * B + b] = *src++;
}

void permute_4d_0132_std_layout(const TensorRecord& source, float* dst, std::uint64_t dst_len) {
  scatter_4d(source, dst, dst_len, [](auto a, auto b, auto c, auto d, auto B, auto C, auto D) {
    return ((a * B + b) * D + d) * C + c;
  });
}

void permute_4d_0231_std_layout(const TensorRecord& source, float* dst, std::uint64_t dst_len) {
  scatter_4d(source, dst, dst_len, [](auto a, auto b, auto c, auto d, auto B, auto C, auto D) {
    return ((a * C + c) * D + d) * B + b;
  });
}

void permute_4d_0312_std_layout(const TensorRecord& source, float* dst, std::uint64_t dst_len) {
  scatter_4d(source, dst, dst_len, [](auto a, auto b, auto c, auto d, auto B, auto C, auto D) {
    return ((a * D + d) * B + b) * C + c;
  });
}

void permute_into_tensor(const TensorRecord& source, TensorMut& destination,
                         std::span<const std::uint64_t> perm) {
  const std::uint64_t m = source.ndim();
  if (m > 4) [[unlikely]]
    fail_index_out_of_range(m, 5, __FILE__, __LINE__);
  if (m == 0) [[unlikely]]
    QOR_FATAL("internal error: entered unreachable code: ndim must be between 1 and 4");
  if (perm.size() != m) [[unlikely]]
    fail_index_out_of_range(perm.size(), m, __FILE__, __LINE__);
  for (const std::uint64_t p : perm) MORVEX_CHECK_INDEX(p, m);
  QOR_CHECK(destination.is_standard_layout(),
            "a permutation writes a destination in standard layout");

  auto is = [&](std::initializer_list<std::uint64_t> want) {
    return std::equal(perm.begin(), perm.end(), want.begin(), want.end());
  };
  if (source.is_standard_layout()) {
    // Most permutations of the streaming layers move unit axes or exchange two blocks.
    const Collapsed c = collapse(source, perm);
    if (c.copy || c.transpose) {
      check_runs(source, destination.len());
      QOR_CHECK(destination.numel() == source.numel(),
                "a permutation of {} values into {}", source.numel(), destination.numel());
      const std::uint64_t n = source.numel();
      if (n == 0) return;
      if (c.copy) {
        std::copy(source.data(), source.data() + n, destination.data());
        return;
      }
      return batched_transpose(source.data(), destination.data(), c.batch, c.rows, c.cols);
    }
    if (m == 3 && is({0, 2, 1}))
      return permute_3d_021_std_layout(source, destination.data(), destination.len());
    if (m == 4 && is({0, 1, 3, 2}))
      return permute_4d_0132_std_layout(source, destination.data(), destination.len());
    if (m == 4 && is({0, 2, 3, 1}))
      return permute_4d_0231_std_layout(source, destination.data(), destination.len());
    if (m == 4 && is({0, 3, 1, 2}))
      return permute_4d_0312_std_layout(source, destination.data(), destination.len());
  }

  // General path: destination positions in order; the source element of destination
  // index i has index j with j[perm[k]] = i[k]. Slots are right-aligned, so logical
  // axis a of an m-axis tensor is slot 4 - m + a.
  const std::uint64_t lead = 4 - m;
  Slots step{};  // source stride of the source axis that destination slot s walks
  Slots sizes{1, 1, 1, 1};
  for (std::uint64_t k = 0; k < m; ++k) {
    step[lead + k] = source.stride(perm[k]);
    sizes[lead + k] = destination.shape()[lead + k];
  }
  const float* src = source.data();
  const std::uint64_t src_len = source.len();
  float* dst = destination.data();
  const std::uint64_t dst_len = destination.len();
  std::uint64_t position = 0;
  for_each_offset(sizes, step, [&](std::uint64_t offset) {
    MORVEX_CHECK_INDEX(offset, src_len);
    MORVEX_CHECK_INDEX(position, dst_len);
    dst[position++] = src[offset];
  });
}

}  // namespace permute

namespace {

TensorMut permute_copy_with(const TensorMut& self, std::span<const std::uint64_t, 4> perm,
                            TensorMut (*allocate)(ArenaContext&, Dims), ArenaContext& context) {
  for (const std::uint64_t p : perm) MORVEX_CHECK_INDEX(p, 4);
  for (const std::uint64_t p : perm) MORVEX_CHECK_INDEX(p, self.ndim());
  if (self.ndim() != 4) [[unlikely]]
    fail_index_out_of_range(3, self.ndim(), __FILE__, __LINE__);
  TensorMut out = allocate(
      context, Dims{self.dim(perm[0]), self.dim(perm[1]), self.dim(perm[2]), self.dim(perm[3])});
  permute::permute_into_tensor(self.view(), out, perm);
  return out;
}

}  // namespace

TensorMut TensorMut::permute_copy(ArenaContext& context,
                                  const std::array<std::uint64_t, 4>& perm) const {
  return permute_copy_with(*this, perm, &TensorMut::temporary_uninit, context);
}

TensorMut TensorMut::permute_copy_into_output(ArenaContext& context,
                                              const std::array<std::uint64_t, 4>& perm) const {
  return permute_copy_with(*this, perm, &TensorMut::heap_uninit, context);
}

}  // namespace morvex
