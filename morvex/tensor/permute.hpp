#pragma once
// Axis permutation into a destination in standard layout. Result axis k is source axis
// perm[k]; the destination is filled in its own row-major order.

#include <cstdint>
#include <span>

#include "morvex/tensor/tensor.hpp"

namespace morvex::permute {

// source: one to four axes, any strides; destination: standard layout with the permuted
// shape; perm: one entry per source axis. Sources in standard layout take a fast path
// for 021, 0132, 0231 and 0312; everything else walks the strides. Any read or write
// outside a tensor's len ends the process.
// audio path: allocates nothing, takes no lock
void permute_into_tensor(const TensorRecord& source, TensorMut& destination,
                         std::span<const std::uint64_t> perm);

// The fast paths: the source in standard layout with three (021) or four axes, the
// destination as a run of dst_len values.
// audio path: allocates nothing, takes no lock
void permute_3d_021_std_layout(const TensorRecord& source, float* dst, std::uint64_t dst_len);
void permute_4d_0132_std_layout(const TensorRecord& source, float* dst, std::uint64_t dst_len);
void permute_4d_0231_std_layout(const TensorRecord& source, float* dst, std::uint64_t dst_len);
void permute_4d_0312_std_layout(const TensorRecord& source, float* dst, std::uint64_t dst_len);

}  // namespace morvex::permute
