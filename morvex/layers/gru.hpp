#pragma once
// Multi-layer gated recurrent unit: up to four stacked layers, one direction, gates in
// the order r (reset), z (update), n (candidate) along the 3H axis, the reset gate
// applied to the hidden part of the candidate including its bias.
//
// The recurrent state lives with the caller: forward takes it and gives it back, so a
// stream can be fed one call at a time. Without a state a zero one is taken from the
// bump region, which never gives it back: hand in no state only on the first call.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "morvex/arena/arena.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"

namespace morvex {

inline constexpr std::uint64_t GRU_MAX_LAYERS = 4;

struct GruConfig {
  std::uint64_t input_size = 0;   // features of the input
  std::uint64_t hidden_size = 0;  // H, the width of the state and of the output
  std::uint64_t num_layers = 0;   // L, 1 to 4
  bool batch_first = false;       // three-axis inputs are [B, T, I] instead of [T, B, I]
  bool bias = false;              // every configured layer must carry both biases
};

// One layer's parameters, referring into the model's records (which must outlive the
// layer). A null or absent bias is no bias.
struct GruLayerWeights {
  const Tensor* weight_ih = nullptr;  // [layer input features, 3H]
  const Tensor* weight_hh = nullptr;  // [H, 3H]
  const Tensor* bias_ih = nullptr;    // 3H values
  const Tensor* bias_hh = nullptr;    // 3H values
};

// The four layer slots of a parameter record; an empty slot holds nothing.
using GruWeights = std::array<std::optional<GruLayerWeights>, GRU_MAX_LAYERS>;

class Gru {
 public:
  // A layer entry. Both biases are used only when both are present.
  struct Layer {
    const Tensor* weight_ih = nullptr;
    const Tensor* weight_hh = nullptr;
    const Tensor* bias_ih = nullptr;  // null when absent
    const Tensor* bias_hh = nullptr;  // null when absent
    // The layer packed for one sequence's step (gru_detail::pack_layer; packed_hh is its
    // first recurrent row), null when the layer is not packed; owned by the Gru.
    const float* packed_ih = nullptr;
    const float* packed_hh = nullptr;
  };

  struct Output {
    TensorMut output;  // [T, H], [T, B, H] or [B, T, H]
    TensorMut state;   // [L, H] or [L, B, H]
  };

  // Checks every configured layer against the configuration: layer 0's weight_ih is
  // [input_size, 3H], deeper ones [H, 3H], weight_hh [H, 3H], each present bias 3H
  // values, and with `bias` set both biases present. Refuses 0 layers and more than 4.
  static qor_common::Result<Gru> create(const GruConfig& config, const GruWeights& weights);

  // input [T, I] with state [L, H], or [T, B, I] / [B, T, I] with state [L, B, H];
  // both taken over. An absent state is created zero-filled in the bump region. The
  // output holds the last layer's hidden state after every step; the returned state
  // every layer's hidden state after the last step.
  // audio path: allocates nothing, takes no lock
  Output forward(ArenaContext& context, TensorMut input, TensorMut state) const;

  // One time step of one layer for B sequences: h [B, H] (contiguous) is updated in
  // place from x [B, I] (any strides, read only).
  // audio path: allocates nothing, takes no lock
  static void gru_cell(std::uint64_t hidden_size, ArenaContext& context, TensorMut& h,
                       const TensorRecord& x, const Layer& layer);

  std::uint64_t num_layers() const { return num_layers_; }
  std::uint64_t input_size() const { return input_size_; }
  std::uint64_t hidden_size() const { return hidden_size_; }
  bool batch_first() const { return batch_first_; }
  const std::optional<Layer>& layer(std::uint64_t index) const;

 private:
  Gru() = default;

  // Runs every layer over a time-major input [T, B, I] (B = 1 for a two-axis input,
  // whose rows may have any stride) into output [T, B, H].
  void run_layers(ArenaContext& context, const TensorRecord& input, std::uint64_t steps,
                  std::uint64_t batch, TensorMut& output, TensorMut& state) const;

  std::uint64_t num_layers_ = 0;
  std::uint64_t input_size_ = 0;
  std::uint64_t hidden_size_ = 0;
  std::array<std::optional<Layer>, GRU_MAX_LAYERS> layers_{};
  bool batch_first_ = false;
  std::shared_ptr<float> packed_;  // every configured layer's packed weights
};

}  // namespace morvex
