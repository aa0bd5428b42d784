#pragma once
// Checks that the network builders apply to the tensors and sizes they take from a
// model, so that a built network can never read or write outside a tensor. Each
// refusal names what was read and what was expected.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"

namespace morvex::checks {

using qor_common::Result;

// a * b, or nothing when the product does not fit 64 bits.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b);
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b, std::uint64_t c);

// A tensor's sizes as text, "[2, 3]", for messages.
std::string dims_text(const TensorRecord& t);

// A present tensor of two axes [rows, cols], in standard layout and inside its values.
Result<void> matrix(const TensorRecord& t, std::uint64_t rows, std::uint64_t cols,
                    std::string_view what);
// A present tensor of exactly n values in standard layout (any number of axes).
Result<void> vector(const TensorRecord& t, std::uint64_t n, std::string_view what);
// As vector, when the tensor is present.
Result<void> optional_vector(const TensorRecord& t, std::uint64_t n, std::string_view what);

// Output length of a convolution along one axis with total padding `pad`, or an error
// when the padded input is shorter than the dilated kernel or a size is 0.
Result<std::uint64_t> conv_length(std::uint64_t in, std::uint64_t pad, std::uint64_t kernel,
                                  std::uint64_t dilation, std::uint64_t stride,
                                  std::string_view what);

}  // namespace morvex::checks

namespace morvex::checks {

// The largest tensor a network built from a model may make; a larger one is refused
// while the network is built (the arenas would only see it on the audio path).
inline constexpr std::uint64_t MAX_TENSOR_BYTES = std::uint64_t{1} << 40;

// A plain convolution of `in` to `out` channels with a kh x kw kernel and an oh x ow
// output: its column matrix and its output both within MAX_TENSOR_BYTES.
Result<void> conv_tensors_fit(std::uint64_t in, std::uint64_t out, std::uint64_t kh,
                              std::uint64_t kw, std::uint64_t oh, std::uint64_t ow,
                              std::string_view what);

}  // namespace morvex::checks
