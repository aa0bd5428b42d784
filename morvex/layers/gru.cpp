/*
 * Validates and packs the weights of a stacked GRU, then runs it over whole sequences. Creation
 * rejects bad shapes first, so the later loops can rely on them. A forward call brings the input
 * into time-major order where needed, then walks layer by layer and, within a layer, step by step.
 * One output buffer carries each layer's results to the next, and the state buffer is updated in
 * place. A step takes a packed single-sequence route or a general route through two matrix
 * products.
 */
#include "morvex/layers/gru.hpp"

#include <cmath>
#include <cstring>

#include "morvex/layers/gru_packed.hpp"
#include "morvex/layers/layer_support.hpp"
#include "morvex/layers/matmul.hpp"
#include "qor-common/fatal.hpp"

namespace morvex {

using layers_detail::check_flat_values;
using layers_detail::check_matrix;
using layers_detail::present;
using qor_common::fail;
using qor_common::Result;

using gru_detail::gru_gate;

// All checks on the configured layers run before anything is stored or packed. The tensor pointers
// are borrowed, while the packed copy belongs to the result, so later changes to a weight tensor
// would not reach the packed route.
Result<Gru> Gru::create(const GruConfig& config, const GruWeights& weights) {
  const std::uint64_t layers = config.num_layers;
  if (layers == 0) return fail("GRU: num_layers is 0, expected 1 to {}", GRU_MAX_LAYERS);
  if (layers > GRU_MAX_LAYERS) {
    return fail("GRU: num_layers is {}, expected at most {}", layers, GRU_MAX_LAYERS);
  }
  const std::uint64_t h = config.hidden_size;
  // The checked product rejects a hidden size whose tripling would overflow; a wrapped width could
  // otherwise match a small matrix in the shape checks below.
  auto gates = layers_detail::checked_mul("GRU", "gate width 3 x hidden_size", 3, h);
  if (!gates.ok()) return qor_common::unexpected(gates.error());
  const std::uint64_t h3 = gates.value();

  for (std::uint64_t l = 0; l < layers; ++l) {
    const auto& slot = weights[l];
    if (!slot.has_value() || !present(slot->weight_ih) || !present(slot->weight_hh)) {
      return fail("GruParams missing layer parameters");
    }
    if (config.bias && !present(slot->bias_ih)) {
      return fail("GRU layer was configured with bias but no input-hidden bias was provided");
    }
    if (config.bias && !present(slot->bias_hh)) {
      return fail("GRU layer was configured with bias but no hidden-hidden bias was provided");
    }
    // Deeper layers read the hidden state of the layer below. With input_size 8 and hidden_size
    // 16, layer 0 needs a weight_ih of [8, 48] and layer 1 one of [16, 48].
    const std::uint64_t in = l == 0 ? config.input_size : h;
    const std::string ih = qor_common::format("layer {} weight_ih", l);
    const std::string hh = qor_common::format("layer {} weight_hh", l);
    QOR_TRY(check_matrix("GRU", ih, *slot->weight_ih, in, h3));
    QOR_TRY(check_matrix("GRU", hh, *slot->weight_hh, h, h3));
    // This runs even when config.bias is false: a bias supplied anyway is checked and kept, and it
    // takes effect if its partner is there too.
    if (present(slot->bias_ih)) {
      QOR_TRY(check_flat_values("GRU", qor_common::format("layer {} bias_ih", l), *slot->bias_ih,
                                h3, true));
    }
    if (present(slot->bias_hh)) {
      QOR_TRY(check_flat_values("GRU", qor_common::format("layer {} bias_hh", l), *slot->bias_hh,
                                h3, true));
    }
  }

  Gru gru;
  gru.num_layers_ = layers;
  gru.input_size_ = config.input_size;
  gru.hidden_size_ = h;
  gru.batch_first_ = config.batch_first;
  // Unconfigured slots are kept as the record holds them; forward never reaches them.
  for (std::uint64_t l = 0; l < GRU_MAX_LAYERS; ++l) {
    const auto& slot = weights[l];
    if (!slot.has_value()) continue;
    Layer entry;
    entry.weight_ih = slot->weight_ih;
    entry.weight_hh = slot->weight_hh;
    entry.bias_ih = present(slot->bias_ih) ? slot->bias_ih : nullptr;
    entry.bias_hh = present(slot->bias_hh) ? slot->bias_hh : nullptr;
    gru.layers_[l] = entry;
  }
  // The configured layers' weights packed for the one-sequence step, which streams them
  // once per step.
  std::uint64_t floats = 0;
  // Must add up the same sizes by which the packing loop below advances, since all layers share
  // one allocation.
  for (std::uint64_t l = 0; l < layers; ++l) {
    floats += gru_detail::packed_floats(l == 0 ? config.input_size : h, h);
  }
  gru.packed_ = gru_detail::aligned_floats(floats);
  if (!gru.packed_) return fail("GRU: cannot allocate {} floats of packed weights", floats);
  float* next = gru.packed_.get();
  for (std::uint64_t l = 0; l < layers; ++l) {
    Layer& entry = *gru.layers_[l];
    const std::uint64_t inputs = entry.weight_ih->dim(0);
    gru_detail::pack_layer(*entry.weight_ih, *entry.weight_hh, h, next);
    entry.packed_ih = next;
    // Within a block the input rows come first and the recurrent rows follow, so this points into
    // block 0 only. Later blocks are reached by the stride that packed_step computes.
    entry.packed_hh = next + inputs * gru_detail::PANEL;
    next += gru_detail::packed_floats(inputs, h);
  }
  return gru;
}

// The bound is the slot count, not num_layers_, so a valid index can still return an empty
// optional.
const std::optional<Gru::Layer>& Gru::layer(std::uint64_t index) const {
  MORVEX_CHECK_INDEX(index, GRU_MAX_LAYERS);
  return layers_[index];
}

// Both routes finish reading the old state for their sums before h is overwritten, because every
// unit's sums depend on the whole previous row.
void Gru::gru_cell(std::uint64_t hidden_size, ArenaContext& context, TensorMut& h,
                   const TensorRecord& x, const Layer& layer) {
  QOR_CHECK(x.ndim() == 2, "GRU step input has {} axes, expected 2", x.ndim());
  const std::uint64_t batch = x.dim(0);
  const std::uint64_t hs = hidden_size;
  const std::uint64_t h3 = 3 * hs;
  QOR_CHECK(h.is_standard_layout(), "GRU hidden state must be contiguous");
  // Checks the last element that will be touched: 64 sequences of 16 units test index 1023. An
  // empty state is tested as 0 against 1, which passes and avoids the unsigned wrap of 0 - 1.
  MORVEX_CHECK_INDEX(batch * hs == 0 ? 0 : batch * hs - 1, batch * hs == 0 ? 1 : h.len());

  const bool biased = layer.bias_ih != nullptr && layer.bias_hh != nullptr;
  const float* bi = nullptr;
  const float* bh = nullptr;
  // The pointers stay null unless both biases exist, and packed_step takes a null bias_ih to mean
  // no bias at all. The h3 test keeps h3 - 1 from wrapping.
  if (biased && h3 > 0) {
    MORVEX_CHECK_INDEX(h3 - 1, layer.bias_ih->len());
    MORVEX_CHECK_INDEX(h3 - 1, layer.bias_hh->len());
    bi = layer.bias_ih->data();
    bh = layer.bias_hh->data();
  }

  // The packed block layout depends on the hidden size, and hidden_size comes from the caller, so
  // it must match the recurrent weight's row count. Anything else falls through to the general
  // route.
  if (batch == 1 && layer.packed_ih != nullptr && hs > 0 && hs == layer.weight_hh->dim(0)) {
    // One sequence: the packed weights in one pass, the gates as each block's sums are
    // done. The new state goes to a temporary first: every block reads the old one.
    const std::uint64_t inputs = x.dim(1);
    QOR_CHECK(inputs == layer.weight_ih->dim(0), "GRU step input of {} features, the layer takes {}",
              inputs, layer.weight_ih->dim(0));
    // The furthest feature read lies at (inputs - 1) * stride; with no features that subtraction
    // would wrap, so the check is skipped.
    if (inputs > 0) MORVEX_CHECK_INDEX((inputs - 1) * x.stride(1), x.len());
    TensorMut next = TensorMut::temporary_uninit(context, 1, hs);
    gru_detail::packed_step(layer.packed_ih, inputs, hs, x.data(), x.stride(1), h.data(), bi, bh,
                            next.data());
    std::memcpy(h.data(), next.data(), hs * sizeof(float));
    next.release();
    return;
  }

  TensorMut gi = TensorMut::temporary_uninit(context, batch, h3);
  TensorMut gh = TensorMut::temporary_uninit(context, batch, h3);
  // Both products must be complete before the loop below, which writes the new state over the h
  // that the second one reads.
  matmul(x, *layer.weight_ih, gi);
  matmul(h, *layer.weight_hh, gh);

  for (std::uint64_t b = 0; b < batch; ++b) {
    float* hr = h.data() + b * hs;
    const float* gir = gi.data() + b * h3;
    const float* ghr = gh.data() + b * h3;
    if (biased) {
      for (std::uint64_t i = 0; i < hs; ++i) {
        // Each product row holds three runs of hs values: reset, update, candidate. With hs 16,
        // unit 3 reads offsets 3, 19 and 35. The old hr[i] is read only by its own unit, so
        // replacing it here is fine.
        hr[i] = gru_gate<true>(gir[i], gir[hs + i], gir[2 * hs + i], ghr[i], ghr[hs + i],
                               ghr[2 * hs + i], bi[i], bi[hs + i], bi[2 * hs + i], bh[i],
                               bh[hs + i], bh[2 * hs + i], hr[i]);
      }
    } else {
      for (std::uint64_t i = 0; i < hs; ++i) {
        hr[i] = gru_gate<false>(gir[i], gir[hs + i], gir[2 * hs + i], ghr[i], ghr[hs + i],
                                ghr[2 * hs + i], 0, 0, 0, 0, 0, 0, hr[i]);
      }
    }
  }
  gh.release();
  gi.release();
}

// With 64 sequences of 16 units a block is 1024 floats: layer 1's state starts at 1024 and step
// 2's output at 2048. Every layer rewrites all output rows, so the last layer's values remain.
void Gru::run_layers(ArenaContext& context, const TensorRecord& input, std::uint64_t steps,
                     std::uint64_t batch, TensorMut& output, TensorMut& state) const {
  const std::uint64_t hs = hidden_size_;
  const std::uint64_t block = batch * hs;  // one step of the output, one layer of the state
  // A two-axis input is read through its strides, one row per step; a three-axis one is
  // a contiguous [T, B, I] block here.
  const bool two_axis = input.ndim() == 2;
  const std::uint64_t features = input.dim(input.ndim() - 1);
  // For a [3, 64, 8] input row_step is 512, so step 2 starts at offset 1024 and its sequences lie
  // 8 floats apart.
  const std::uint64_t row_step = two_axis ? input.stride(0) : batch * features;
  const std::uint64_t col_step = two_axis ? input.stride(1) : 1;

  for (std::uint64_t l = 0; l < num_layers_; ++l) {
    if (!layers_[l].has_value()) QOR_FATAL("Layer parameters should be present");
    const Layer& layer = *layers_[l];
    // A view into the caller's state, so each step continues from the previous one and the layer's
    // final state is already in place when the loop ends.
    TensorMut h = layers_detail::matrix_view(state.data() + l * block, block, batch, hs);
    for (std::uint64_t t = 0; t < steps; ++t) {
      float* out_row = output.data() + t * block;
      if (l == 0) {
        const std::uint64_t offset = t * row_step;
        MORVEX_CHECK_INDEX(offset, input.len());
        const Tensor x = Tensor::from_raw_parts(
            input.data() + offset, input.len() - offset, 2, {1, 1, batch, features},
            {batch * row_step, batch * row_step, two_axis ? row_step : features, col_step});
        gru_cell(hs, context, h, x, layer);
      } else {
        // The previous layer's output row t is read before this layer overwrites it.
        const Tensor x = Tensor::from_raw_parts(out_row, block, 2, {1, 1, batch, hs},
                                                {block, block, hs, 1});
        gru_cell(hs, context, h, x, layer);
      }
      // The copy has to follow gru_cell, since above layer 0 this row is also the cell's input.
      if (block > 0) std::memcpy(out_row, h.data(), block * sizeof(float));
    }
  }
}

// Input and state are consumed: the input is released on every returning path, and the state is
// updated in place and handed back. batch_first_ affects three-axis inputs only, and never the
// state's layout.
Gru::Output Gru::forward(ArenaContext& context, TensorMut input, TensorMut state) const {
  const std::uint64_t rank = input.ndim();
  if (rank != 2 && rank != 3) QOR_FATAL("Input must have 2 or 3 dimensions");
  const std::uint64_t layers = num_layers_;
  const std::uint64_t hs = hidden_size_;
  const std::uint64_t features = input.dim(rank - 1);
  QOR_CHECK(features == input_size_, "GRU input has {} features, the layer takes {}", features,
            input_size_);

  if (rank == 2) {
    const std::uint64_t steps = input.dim(0);
    if (state.is_absent()) {
      state = TensorMut::bump_zeroed(context, Dims{layers, hs});
    } else {
      // Only element count and contiguity are compared, so another shape with the same total
      // passes, and the state is returned with the shape it came in.
      QOR_CHECK(state.numel() == layers * hs && state.is_standard_layout(),
                "GRU state must be a contiguous [{}, {}] tensor", layers, hs);
    }
    // Uninitialised memory is enough because run_layers writes every row, and creation guarantees
    // at least one layer.
    TensorMut output = TensorMut::heap_uninit(context, Dims{steps, hs});
    run_layers(context, input, steps, 1, output, state);
    input.release();
    return {std::move(output), std::move(state)};
  }

  std::uint64_t steps = input.dim(0);
  std::uint64_t batch = input.dim(1);
  if (batch_first_) std::swap(steps, batch);
  // The layers walk a contiguous time-major block.
  TensorMut time_major;
  if (batch_first_) {
    time_major = TensorMut::temporary_uninit(context, Dims{steps, batch, features});
    const float* src = input.data();
    float* dst = time_major.data();
    const std::uint64_t s0 = input.stride(0), s1 = input.stride(1), s2 = input.stride(2);
    for (std::uint64_t t = 0; t < steps; ++t) {
      for (std::uint64_t b = 0; b < batch; ++b) {
        float* out = dst + (t * batch + b) * features;
        // Here axis 0 of the source is the sequence and axis 1 the step. For a contiguous [2, 3,
        // 8] input, sequence 1 at step 0 is read from offset 24 and written to offset 8.
        const std::uint64_t base = b * s0 + t * s1;
        for (std::uint64_t i = 0; i < features; ++i) {
          const std::uint64_t offset = base + i * s2;
          MORVEX_CHECK_INDEX(offset, input.len());
          out[i] = src[offset];
        }
      }
    }
    input.release();
  } else if (!input.is_standard_layout()) {
    time_major = TensorMut::temporary_uninit(context, Dims{steps, batch, features});
    layers_detail::copy_elements(input, time_major);
    input.release();
  } else {
    // No copy is needed; time_major takes over the input, so the single release after run_layers
    // covers this branch as well as the copied ones.
    time_major = std::move(input);
  }

  if (state.is_absent()) {
    state = TensorMut::bump_zeroed(context, Dims{layers, batch, hs});
  } else {
    QOR_CHECK(state.numel() == layers * batch * hs && state.is_standard_layout(),
              "GRU state must be a contiguous [{}, {}, {}] tensor", layers, batch, hs);
  }
  TensorMut output = TensorMut::heap_uninit(context, Dims{steps, batch, hs});
  run_layers(context, time_major, steps, batch, output, state);
  time_major.release();

  if (batch_first_) {
    // The time-major and batch-major outputs are both alive during this copy, so the heap region
    // needs room for two full outputs.
    TensorMut batch_major = TensorMut::heap_uninit(context, Dims{batch, steps, hs});
    for (std::uint64_t b = 0; b < batch; ++b) {
      for (std::uint64_t t = 0; t < steps; ++t) {
        if (hs > 0) {
          // Undoes the earlier transposition one hidden row at a time. With 2 sequences, 3 steps
          // and 16 units, sequence 1 at step 0 moves from offset 16 to offset 48.
          std::memcpy(batch_major.data() + (b * steps + t) * hs,
                      output.data() + (t * batch + b) * hs, hs * sizeof(float));
        }
      }
    }
    output.release();
    output = std::move(batch_major);
  }
  return {std::move(output), std::move(state)};
}

}  // namespace morvex
