#pragma once
// Concatenation of two tensors along one axis.

#include <cstdint>

#include "morvex/tensor/tensor.hpp"

namespace morvex::concat {

// first and second in standard layout (they stay the caller's); axis 0 .. ndim-1, or
// any negative value for the last axis. Returns a stack-arena tensor with first's ndim,
// the sizes on `axis` added. The two tensors' other sizes must agree (first's are used).
// An axis outside either tensor ends the process (index out of range); a block outside
// a tensor ends it too (slice range).
// audio path: allocates nothing, takes no lock
TensorMut concat_into_temporary(ArenaContext& context, const TensorRecord& first,
                                const TensorRecord& second, std::int64_t axis);

}  // namespace morvex::concat
