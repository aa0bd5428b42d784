#pragma once
// The activations a model can choose for a block. Stored in one byte; model files carry
// the value as a 32-bit variant index.

#include <cstdint>
#include <string_view>

namespace morvex {

enum class Activation : std::uint8_t {
  Relu = 0,
  LeakyRelu = 1,
  Gelu = 2,  // exact, with erf
  Sigmoid = 3,
  Silu = 4,
  Tanh = 5,
  Linear = 6,  // identity; unrelated to the Linear layer
};

// "ReLU", "LeakyReLU", "GELU", "Sigmoid", "SiLU", "Tanh", "Linear"; a value outside the
// enumeration gives "unknown".
std::string_view activation_name(Activation activation);

// The activation of a variant index, false when the index names none.
bool activation_from_index(std::uint64_t index, Activation& out);

}  // namespace morvex
