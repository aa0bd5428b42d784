/*
 * Runs features through a grouped projection, a GRU and an optional second projection, keeping the
 * recurrent state between calls. create builds the parts from their records in that order and
 * returns the first error. forward lends state_ to the GRU and stores what comes back, so
 * successive calls continue the same sequences until reset zeroes the state.
 */
#include "morvex/custom_layers/dfn/squeezed_gru.hpp"

#include "qor-common/fatal.hpp"

namespace dfn {

using morvex::TensorMut;
using qor_common::fail;

// The result points into params and copies no tensor, so params must outlive it. Absent layers
// stay empty at their own index, and an absent bias becomes null.
morvex::GruWeights gru_weights(const qormodel::GruParams& params) {
  morvex::GruWeights w{};
  for (std::size_t i = 0; i < params.layers.size(); ++i) {
    if (!params.layers[i]) continue;
    const auto& l = *params.layers[i];
    morvex::GruLayerWeights lw;
    lw.weight_ih = &l.weight_ih;
    lw.weight_hh = &l.weight_hh;
    lw.bias_ih = l.bias_ih.has_value() ? &l.bias_ih : nullptr;
    lw.bias_hh = l.bias_hh.has_value() ? &l.bias_hh : nullptr;
    w[i] = lw;
  }
  return w;
}

qor_common::Result<SqueezedGru> SqueezedGru::create(const SqueezedGruConfig& config,
                                                    const qormodel::SqueezedGruParams& params) {
  auto input = GroupedLinear::create({config.input_size, config.hidden_size, config.groups},
                                     params.input_linear);
  if (!input.ok()) return qor_common::unexpected(input.error());
  morvex::GruConfig gc;
  // Equal to hidden_size because the input projection has already changed the width.
  gc.input_size = config.hidden_size;
  gc.hidden_size = config.hidden_size;
  gc.num_layers = config.gru_layers;
  gc.batch_first = config.batch_first;
  gc.bias = true;
  auto gru = morvex::Gru::create(gc, gru_weights(params.gru));
  if (!gru.ok()) return qor_common::unexpected(gru.error());
  std::optional<GroupedLinear> output;
  // The configuration decides: weights stored without an output_size are ignored.
  if (config.output_size) {
    if (!params.output_linear)
      return fail("SqueezedGru is configured with an output layer but no weights were provided");
    auto out = GroupedLinear::create({config.hidden_size, *config.output_size, config.groups},
                                     *params.output_linear);
    if (!out.ok()) return qor_common::unexpected(out.error());
    output.emplace(std::move(out).value());
  }
  const bool has_output = output.has_value();
  return SqueezedGru(has_output, std::move(output), std::move(gru).value(),
                     std::move(input).value(), config.linear_relu);
}

TensorMut SqueezedGru::forward(morvex::ArenaContext& context, TensorMut input) {
  QOR_CHECK(input.ndim() == 3, "SqueezedGru input of {} axes", input.ndim());
  const std::uint64_t batch = gru_.batch_first() ? input.dim(0) : input.dim(1);
  // The state is [layers, B, hidden] whichever layout the input has, so its batch is always axis
  // 1.
  QOR_CHECK(!state_.has_value() || state_.dim(1) == batch,
            "SqueezedGru state for {} sequences, input of {}", state_.has_value() ? state_.dim(1) : 0,
            batch);
  TensorMut x = input_.forward(context, std::move(input));
  if (linear_relu_) x.relu();
  // state_ is given away here and is only usable again after the next line.
  auto step = gru_.forward(context, std::move(x), std::move(state_));
  state_ = std::move(step.state);
  TensorMut y = std::move(step.output);
  if (has_output_) {
    y = output_->forward(context, std::move(y));
    if (linear_relu_) y.relu();
  }
  return y;
}

void SqueezedGru::reset() {
  // Filling keeps the tensor and its batch size, so the next input must still have the same number
  // of sequences.
  if (state_.has_value()) state_.fill(0.0f);
}

}  // namespace dfn
