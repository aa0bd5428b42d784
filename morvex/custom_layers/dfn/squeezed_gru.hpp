#pragma once
// A GRU squeezed between grouped projections: input_size -> hidden_size, the GRU, and
// optionally hidden_size -> output_size. Carries its recurrent state between calls.

#include <cstdint>
#include <optional>

#include "morvex/arena/arena.hpp"
#include "morvex/custom_layers/dfn/grouped_linear.hpp"
#include "morvex/layers/gru.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/records.hpp"

namespace dfn {

struct SqueezedGruConfig {
  std::optional<std::uint64_t> output_size;  // present: ends with a grouped projection
  std::uint64_t gru_layers = 1;              // 1 to 4
  std::uint64_t groups = 1;                  // of both projections
  bool batch_first = true;                   // inputs and outputs [B, T, features]
  bool linear_relu = true;                   // ReLU after each projection
  std::uint64_t input_size = 0;
  std::uint64_t hidden_size = 0;
};

class SqueezedGru {
 public:
  // Layout: [B, T, input_size] -> [B, T, hidden_size] or [B, T, output_size].
  // Refuses what GroupedLinear and Gru refuse, and a configured output projection
  // without `output_linear` ("SqueezedGru is configured with an output layer but no
  // weights were provided").
  static qor_common::Result<SqueezedGru> create(const SqueezedGruConfig& config,
                                                const qormodel::SqueezedGruParams& params);

  SqueezedGru(SqueezedGru&&) noexcept = default;
  SqueezedGru& operator=(SqueezedGru&&) noexcept = default;

  // input [B, T, input_size], taken over. The first call creates the state zero-filled
  // in the bump region; every call leaves the last step's hidden states in it. The
  // batch size must stay the same from call to call.
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, morvex::TensorMut input);

  // Zeroes the state in place when it exists.
  // audio path: allocates nothing, takes no lock
  void reset();

  const morvex::TensorMut& state() const { return state_; }
  std::uint64_t input_size() const { return input_.in_features(); }
  std::uint64_t output_features() const {
    return has_output_ ? output_->out_features() : gru_.hidden_size();
  }

 private:
  SqueezedGru(bool has_output, std::optional<GroupedLinear> output, morvex::Gru gru,
              GroupedLinear input, bool linear_relu)
      : has_output_(has_output), output_(std::move(output)), gru_(std::move(gru)),
        input_(std::move(input)), linear_relu_(linear_relu) {}

  bool has_output_;
  std::optional<GroupedLinear> output_;
  morvex::TensorMut state_;  // [gru_layers, B, hidden_size], absent until the first call
  morvex::Gru gru_;
  GroupedLinear input_;
  bool linear_relu_;
};

// The GRU layer weights of a record, as the recurrent layer takes them.
morvex::GruWeights gru_weights(const qormodel::GruParams& params);

}  // namespace dfn
