#include "morvex/tensor/permute.hpp"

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
