// What the layers refuse: construction from parameters that do not fit answers with an
// error value; calls that break a layer's contract stop the process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "morvex/layers/batch_norm.hpp"
#include "morvex/layers/conv1d.hpp"
#include "morvex/layers/conv2d.hpp"
#include "morvex/layers/gru.hpp"
#include "morvex/layers/layer_norm.hpp"
#include "morvex/layers/layer_test_support.hpp"
#include "morvex/layers/pool.hpp"

namespace {

using layers_testing::Owned;
using morvex::Conv1d;
using morvex::Conv1dConfig;
using morvex::Conv2d;
using morvex::Conv2dConfig;
using morvex::ConvKind;
using morvex::Gru;
using morvex::GruConfig;
using morvex::GruLayerWeights;
using morvex::GruWeights;
using morvex::Tensor;
using morvex::TensorMut;

// Parameter tensors that outlive every row (rows refer to them by pointer).
const Tensor* tensor(std::vector<std::uint64_t> shape) {
  // Deques, because adding at the end leaves references to earlier elements valid: the records
  // point at the values and callers keep pointers to the records. Being static, they also outlive
  // the layers that the helpers below return.
  static std::deque<Owned> values;
  static std::deque<Tensor> tensors;
  // Shapes with a 0, such as {4, 0}, give a record without values.
  values.emplace_back(shape, std::vector<float>(layers_testing::product(shape), 0.5f));
  tensors.push_back(values.back().tensor());
  return &tensors.back();
}

// A [rows, cols] record whose strides reach past its values.
const Tensor* overreaching(std::uint64_t rows, std::uint64_t cols) {
  static std::deque<std::vector<float>> values;
  static std::deque<Tensor> tensors;
  values.emplace_back(rows * cols, 0.5f);
  // The last element lies at index rows * cols - 1, but the count given is one less than the
  // values stored. For 4 by 12 that is index 47 against a count of 47. The vector really holds 48
  // floats, so even a read of the last one stays inside the buffer.
  tensors.push_back(Tensor::from_raw_parts(values.back().data(), rows * cols - 1, 2,
                                           {1, 1, rows, cols}, {rows * cols, rows * cols, cols, 1}));
  return &tensors.back();
}

// A layer that is accepted by mistake gives "(accepted)", which matches no expected text, so its
// row fails with a readable message.
template <class T>
std::string error_of(const qor_common::Result<T>& r) {
  return r.ok() ? std::string("(accepted)") : r.error().message;
}

// A GRU of 2 layers, input 4, hidden 4 (3H = 12), every parameter well formed; rows
// change one thing.
struct GruSetup {
  // Input and hidden size are both 4, so layers 0 and 1 need the same shapes and one set of
  // dimensions serves both.
  GruConfig config{.input_size = 4, .hidden_size = 4, .num_layers = 2, .bias = true};
  GruWeights weights;
  GruSetup() {
    for (int l = 0; l < 2; ++l) {
      // The pointers lead into the static storage of tensor(), not into this object, so they stay
      // valid after the GruSetup is gone.
      weights[l] = GruLayerWeights{tensor({4, 12}), tensor({4, 12}), tensor({12}), tensor({12})};
    }
  }
  // Returns the error text of create, so a row can change one field and hand the result straight
  // to the comparison.
  std::string create() const { return error_of(Gru::create(config, weights)); }
};

// The kernel is fixed at 3 by 3 and the geometry left at its defaults. A fitting weight then has
// `out` rows and in / groups * 9 columns: 18 for two inputs in one group.
Conv2dConfig conv2d_config(std::uint64_t in, std::uint64_t out, std::uint64_t groups,
                           ConvKind kind) {
  Conv2dConfig c;
  c.in_channels = in;
  c.out_channels = out;
  c.groups = groups;
  c.kernel_size = {3, 3};
  c.kind = kind;
  return c;
}

struct RefusalCase {
  const char* name;
  // A callable, so the layer is built when its test runs and not when the table is filled.
  std::function<std::string()> make;  // the error text, or "(accepted)"
  const char* expected;               // the whole text or a part of it
};

// Gives test listings the case name; GoogleTest would otherwise print the bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The table is a static inside a function, so it is filled at the first call, whenever the suite's
// instantiation asks for it.
const std::vector<RefusalCase>& refusal_cases() {
  static const std::vector<RefusalCase> table = {
      {"gru_zero_layers",
       [] {
         GruSetup s;
         // The weights still describe two sound layers, so the count itself is the one thing left
         // to refuse.
         s.config.num_layers = 0;
         return s.create();
       },
       "GRU: num_layers is 0, expected 1 to 4"},
      {"gru_five_layers",
       [] {
         GruSetup s;
         // Weights are set for two layers only, yet the expected text is about the count: the
         // limit is checked before missing layers are.
         s.config.num_layers = 5;
         return s.create();
       },
       "GRU: num_layers is 5, expected at most 4"},
      {"gru_missing_layer",
       [] {
         GruSetup s;
         // Layer 1 becomes unset while num_layers still says 2.
         s.weights[1].reset();
         return s.create();
       },
       "GruParams missing layer parameters"},
      {"gru_missing_input_bias",
       [] {
         GruSetup s;
         // Config.bias is true, so a missing half of the pair is an error here. Layer 1 is used
         // for this side and layer 0 for the other.
         s.weights[1]->bias_ih = nullptr;
         return s.create();
       },
       "GRU layer was configured with bias but no input-hidden bias was provided"},
      {"gru_missing_hidden_bias",
       [] {
         GruSetup s;
         s.weights[0]->bias_hh = nullptr;
         return s.create();
       },
       "GRU layer was configured with bias but no hidden-hidden bias was provided"},
      {"gru_input_weight_rows_not_input_size",
       [] {
         GruSetup s;
         // Layer 0 takes input_size rows, so 5 does not fit 4; the 12 columns, 3 * 4, are right.
         s.weights[0]->weight_ih = tensor({5, 12});
         return s.create();
       },
       "GRU: layer 0 weight_ih is [5, 12], expected [4, 12]"},
      {"gru_deeper_input_weight_not_hidden",
       [] {
         GruSetup s;
         // Raising input_size together with layer 0's weight keeps that layer valid. Layer 1 reads
         // the 4 hidden values, not the 6 inputs, so its 6 rows are what gets refused.
         s.config.input_size = 6;
         s.weights[0]->weight_ih = tensor({6, 12});
         s.weights[1]->weight_ih = tensor({6, 12});
         return s.create();
       },
       "GRU: layer 1 weight_ih is [6, 12], expected [4, 12]"},
      {"gru_hidden_weight_narrow",
       [] {
         GruSetup s;
         // 9 columns would suit three hidden units; four need 12.
         s.weights[1]->weight_hh = tensor({4, 9});
         return s.create();
       },
       "GRU: layer 1 weight_hh is [4, 9], expected [4, 12]"},
      {"gru_weight_three_axes",
       [] {
         GruSetup s;
         // Holds the same 48 values as a [4, 12] weight: a leading axis of 1 is not dropped to
         // make it fit.
         s.weights[0]->weight_hh = tensor({1, 4, 12});
         return s.create();
       },
       "GRU: layer 0 weight_hh has 3 axes, expected 2"},
      {"gru_weight_reaches_past_values",
       [] {
         GruSetup s;
         // The shape is the expected [4, 12], so the refusal comes from the strides and the value
         // count alone.
         s.weights[0]->weight_hh = overreaching(4, 12);
         return s.create();
       },
       "GRU: layer 0 weight_hh reaches past its 47 values"},
      {"gru_short_bias",
       [] {
         GruSetup s;
         // One value short of 3H = 12.
         s.weights[1]->bias_hh = tensor({11});
         return s.create();
       },
       "GRU: layer 1 bias_hh has 11 values, expected 12"},
      {"gru_short_lone_bias_without_bias_flag",
       [] {
         GruSetup s;
         // With the flag off and its partner null this bias would not be used, but its length is
         // checked all the same.
         s.config.bias = false;
         s.weights[0]->bias_hh = nullptr;
         s.weights[0]->bias_ih = tensor({2});
         return s.create();
       },
       "GRU: layer 0 bias_ih has 2 values, expected 12"},

      {"conv2d_stride_zero",
       [] {
         auto c = conv2d_config(2, 4, 1, ConvKind::Plain);
         // The pairs are height first, then width, so this is the width. The expected text stops
         // before the upper limit, which the row does not pin down.
         c.stride = {1, 0};
         return error_of(Conv2d::create(c, *tensor({4, 18}), nullptr));
       },
       "Conv2d: stride width is 0, expected 1 to"},
      {"conv2d_kernel_zero",
       [] {
         auto c = conv2d_config(2, 4, 1, ConvKind::Plain);
         c.kernel_size = {0, 3};
         // With a kernel height of 0 a fitting weight has 2 * 0 * 3 = 0 columns, so the weight
         // gives no second reason to refuse.
         return error_of(Conv2d::create(c, *tensor({4, 0}), nullptr));
       },
       "Conv2d: kernel height is 0, expected 1 to"},
      {"conv2d_huge_padding",
       [] {
         auto c = conv2d_config(2, 4, 1, ConvKind::Plain);
         // 2^62 is the 4611686018427387904 of the message. Padding both sides would double it to
         // 2^63, one more than a signed 64-bit value holds.
         c.padding = {std::uint64_t{1} << 62, 0};
         return error_of(Conv2d::create(c, *tensor({4, 18}), nullptr));
       },
       "Conv2d: padding height is 4611686018427387904"},
      {"conv2d_zero_groups",
       [] {
         // The 0 has to be caught before the channels are divided by the groups, since an integer
         // division by zero has no defined result.
         return error_of(Conv2d::create(conv2d_config(4, 4, 0, ConvKind::Grouped),
                                        *tensor({4, 36}), nullptr));
       },
       "Conv2d: groups is 0"},
      {"conv2d_zero_input_channels",
       [] {
         // Zero inputs make a weight of zero columns the fitting one, which leaves the channel
         // count as the reason.
         return error_of(Conv2d::create(conv2d_config(0, 4, 1, ConvKind::Plain), *tensor({4, 0}),
                                        nullptr));
       },
       "Conv2d: in_channels is 0"},
      {"conv2d_inputs_not_multiple_of_groups",
       [] {
         // 8 outputs divide by 4 groups and 6 inputs do not, so this row reaches the input rule
         // alone.
         return error_of(Conv2d::create(conv2d_config(6, 8, 4, ConvKind::Grouped),
                                        *tensor({8, 9}), nullptr));
       },
       "Conv2d: input channels 6 are not a multiple of 4 groups"},
      {"conv2d_outputs_not_multiple_of_groups",
       [] {
         // The reverse of the row before: 8 inputs divide by 4 and 6 outputs do not. The 18
         // columns are right for 8 / 4 inputs per group.
         return error_of(Conv2d::create(conv2d_config(8, 6, 4, ConvKind::Grouped),
                                        *tensor({6, 18}), nullptr));
       },
       "Conv2d: output channels 6 are not a multiple of 4 groups"},
      {"conv2d_plain_with_groups",
       [] {
         // 18 columns are what two groups of two inputs need, so the weight agrees with the groups
         // and only the kind contradicts them.
         return error_of(Conv2d::create(conv2d_config(4, 4, 2, ConvKind::Plain),
                                        *tensor({4, 18}), nullptr));
       },
       "Conv2d: a plain convolution has 1 group, not 2"},
      {"conv2d_depthwise_groups_not_channels",
       [] {
         // Both channel counts divide by 2, so a grouped convolution could have these groups; the
         // depthwise kind asks for 4.
         return error_of(Conv2d::create(conv2d_config(4, 4, 2, ConvKind::Depthwise),
                                        *tensor({4, 9}), nullptr));
       },
       "Conv2d: a depthwise convolution has one group per input channel, 2 groups for 4 channels"},
      {"conv2d_depthwise_outputs_not_multiple",
       [] {
         // The groups equal the input channels as they should, but 6 outputs cannot be shared
         // evenly among 4 inputs.
         return error_of(Conv2d::create(conv2d_config(4, 6, 4, ConvKind::Depthwise),
                                        *tensor({6, 9}), nullptr));
       },
       "Conv2d: output channels 6 are not a multiple of 4 input channels"},
      {"conv2d_weight_columns",
       [] {
         // A plain kernel covers all inputs: 3 * 9 = 27 columns, where 9 would do for a single
         // one.
         return error_of(Conv2d::create(conv2d_config(3, 4, 1, ConvKind::Plain), *tensor({4, 9}),
                                        nullptr));
       },
       "Conv2d: weight is [4, 9], expected [4, 27]"},
      {"conv2d_grouped_weight_columns",
       [] {
         // Each group sees 4 / 2 = 2 inputs, so 18 columns are expected; 36 is the count without
         // groups.
         return error_of(Conv2d::create(conv2d_config(4, 4, 2, ConvKind::Grouped),
                                        *tensor({4, 36}), nullptr));
       },
       "Conv2d: weight is [4, 36], expected [4, 18]"},
      {"conv2d_short_bias",
       [] {
         // The weight fits, and the bias needs one value per output channel.
         return error_of(Conv2d::create(conv2d_config(2, 4, 1, ConvKind::Plain),
                                        *tensor({4, 18}), tensor({3})));
       },
       "Conv2d: bias has 3 values, expected 4"},
      {"conv2d_input_smaller_than_kernel",
       [] {
         auto c = conv2d_config(2, 4, 1, ConvKind::Plain);
         c.padding = {0, 1};
         // Dilation 2 stretches the kernel height of 3 to (3 - 1) * 2 + 1 = 5, more than the
         // unpadded 4. The width passes: 1 padded by 1 on each side is 3, equal to its kernel.
         c.dilation = {2, 1};
         // Creation is expected to succeed, since the geometry is sound in itself; only the input
         // size given to output_size makes it fail.
         const auto conv = Conv2d::create(c, *tensor({4, 18}), nullptr);
         return error_of(conv.value().output_size(4, 1));
       },
       "Conv2d: input height 4 padded by 0 on each side is 4, smaller than the dilated kernel 5"},

      {"conv1d_stride_zero",
       [] {
         // The weight [2, 6] is right for two inputs and a kernel of 3, so the stride is the only
         // misfit.
         Conv1dConfig c{.in_channels = 2, .out_channels = 2, .kernel_size = 3, .stride = 0};
         return error_of(Conv1d::create(c, *tensor({2, 6}), nullptr));
       },
       "Conv1d: stride is 0, expected 1 to"},
      {"conv1d_inputs_not_multiple_of_groups",
       [] {
         // 6 inputs do not divide by 4 groups, while the 8 outputs do.
         Conv1dConfig c{.in_channels = 6, .out_channels = 8, .groups = 4, .kernel_size = 3,
                        .kind = ConvKind::Grouped};
         return error_of(Conv1d::create(c, *tensor({8, 3}), nullptr));
       },
       "Conv1d: input channels 6 are not a multiple of 4 groups"},
      {"conv1d_depthwise_zero_groups",
       [] {
         // For a depthwise kind 0 groups also differ from the 4 channels; the row fixes that the
         // zero is what gets reported.
         Conv1dConfig c{.in_channels = 4, .out_channels = 4, .groups = 0, .kernel_size = 3,
                        .kind = ConvKind::Depthwise};
         return error_of(Conv1d::create(c, *tensor({4, 3}), nullptr));
       },
       "Conv1d: groups is 0"},
      {"conv1d_weight_columns",
       [] {
         // One input per group times a kernel of 3 gives 3 columns; 12 would be the count of a
         // plain convolution.
         Conv1dConfig c{.in_channels = 4, .out_channels = 4, .groups = 4, .kernel_size = 3,
                        .kind = ConvKind::Depthwise};
         return error_of(Conv1d::create(c, *tensor({4, 12}), nullptr));
       },
       "Conv1d: weight is [4, 12], expected [4, 3]"},
      {"conv1d_long_bias",
       [] {
         Conv1dConfig c{.in_channels = 2, .out_channels = 2, .kernel_size = 3};
         // A bias that is too long is refused as well: the length must match exactly, unlike in
         // LayerNorm, whose messages say "at least".
         return error_of(Conv1d::create(c, *tensor({2, 6}), tensor({5})));
       },
       "Conv1d: bias has 5 values, expected 2"},
      {"conv1d_input_smaller_than_kernel",
       [] {
         // The kernel spans (3 - 1) * 3 + 1 = 7 values and the padded input 4 + 2 * 1 = 6.
         Conv1dConfig c{.in_channels = 2, .out_channels = 2, .kernel_size = 3, .padding = 1,
                        .dilation = 3};
         return error_of(Conv1d::create(c, *tensor({2, 6}), nullptr).value().output_length(4));
       },
       "Conv1d: input length 4 padded by 1 on each side is 6, smaller than the dilated kernel 7"},

      {"batch_norm_short_variance",
       [] {
         // The fourth entry is the running variance, as the message shows; the other three have
         // the right length.
         const morvex::BatchNormWeights w{tensor({4}), tensor({4}), tensor({4}), tensor({3})};
         return error_of(morvex::BatchNorm2d::create(4, 1e-5f, w));
       },
       "BatchNorm2d: running_var has 3 values, expected 4"},
      {"batch_norm_weight_reaches_past_values",
       [] {
         // Four values at a stride of 2 in 7 stored values: the last lies beyond them.
         static std::vector<float> v(8, 1.0f);
         // At stride 2 the fourth value has index 6, while a count of 6 ends at index 5. Vector
         // and record are static because the weights keep only a pointer to the record.
         static const Tensor strided =
             Tensor::from_raw_parts(v.data(), 6, 1, {1, 1, 1, 4}, {8, 8, 8, 2});
         const morvex::BatchNormWeights w{&strided, tensor({4}), tensor({4}), tensor({4})};
         return error_of(morvex::BatchNorm1d::create(4, 1e-5f, w));
       },
       "BatchNorm1d: weight reaches past its 6 values"},
      {"batch_norm_feature_count",
       [] {
         const morvex::BatchNormWeights w{tensor({4}), tensor({4}), tensor({4}), tensor({4})};
         // The tensors agree with each other at 4 values, so the mismatch is with the feature
         // count passed to create.
         return error_of(morvex::BatchNorm1d::create(5, 1e-5f, w));
       },
       "BatchNorm1d: weight has 4 values, expected 5"},
      {"batch_norm_nan_variance",
       [] {
         // A NaN is not less than 0, so a plain test for negative values would let it through; the
         // message asks for a finite value too.
         static std::vector<float> var{0.5f, 0.5f, std::nanf(""), 0.5f};
         static const Tensor t = Tensor::from_slice(var.data(), 4, morvex::Dims{4});
         const morvex::BatchNormWeights w{tensor({4}), tensor({4}), tensor({4}), &t};
         return error_of(morvex::BatchNorm2d::create(4, 1e-5f, w));
       },
       "BatchNorm2d: running_var[2] is nan, expected a finite value of at least 0"},
      {"batch_norm_zero_variance_without_epsilon",
       [] {
         static std::vector<float> var{0.5f, 0.0f, 0.5f};
         static const Tensor t = Tensor::from_slice(var.data(), 3, morvex::Dims{3});
         const morvex::BatchNormWeights w{tensor({3}), tensor({3}), tensor({3}), &t};
         // With variance and epsilon both 0 the scale is 0.5 / sqrt(0) = inf and the shift 0.5 -
         // 0.5 * inf = -inf. A variance of 0 passes the check on the values themselves, so the
         // refusal comes from what is derived from them.
         return error_of(morvex::BatchNorm1d::create(3, 0.0f, w));
       },
       "BatchNorm1d: channel 1 gives the scale inf and the shift -inf, not finite"},

      {"layer_norm_zero_size",
       [] { return error_of(morvex::LayerNorm::create(0, 1e-5f, nullptr, nullptr)); },
       "LayerNorm: normalized_size is 0"},
      {"layer_norm_short_weight",
       [] { return error_of(morvex::LayerNorm::create(5, 1e-5f, tensor({4}), nullptr)); },
       "LayerNorm: weight has 4 values, expected at least 5"},
      {"layer_norm_short_bias",
       [] { return error_of(morvex::LayerNorm::create(5, 1e-5f, tensor({5}), tensor({2}))); },
       "LayerNorm: bias has 2 values, expected at least 5"},

      {"max_pool_stride_zero",
       [] { return error_of(morvex::MaxPool2d::create({{2, 2}, {0, 1}, {0, 0}, {1, 1}, false})); },
       "MaxPool2d: stride height is 0"},
      {"max_pool_huge_dilation",
       [] {
         // 2^40 is the 1099511627776 of the message; it sits in the width, and the height stays
         // ordinary.
         return error_of(
             morvex::MaxPool2d::create({{2, 2}, {1, 1}, {0, 0}, {1, std::uint64_t{1} << 40}, false}));
       },
       "MaxPool2d: width geometry (kernel 2, stride 1, padding 0, dilation 1099511627776) is above"},
      {"max_pool_output_empty",
       [] {
         // Height 2 under a kernel of 3 at stride 2 gives floor(-1 / 2) + 1 = 0, where division
         // towards zero would give 1. Width 5 gives a normal 2.
         const auto pool = morvex::MaxPool2d::create({{3, 3}, {2, 2}, {0, 0}, {1, 1}, false});
         return error_of(pool.value().output_size(2, 5));
       },
       "MaxPool2d: an input height of 2 gives an output height of 0"},
      {"max_pool_output_negative",
       [] {
         // Width 1 under a kernel of 5 at stride 2 gives -4 / 2 + 1 = -1. The result has to be
         // formed in signed arithmetic for the message to show it.
         const auto pool = morvex::MaxPool2d::create({{2, 5}, {1, 2}, {0, 0}, {1, 1}, true});
         return error_of(pool.value().output_size(4, 1));
       },
       "MaxPool2d: an input width of 1 gives an output width of -1"},
      {"adaptive_pool_zero_height",
       [] { return error_of(morvex::AdaptiveMaxPool2d::create(0, 3)); },
       "AdaptiveMaxPool2d: output size 0x3 has a 0"},
  };
  return table;
}

class LayerRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LayerRefusal, AnswersWithAnError) {
  const RefusalCase& c = GetParam();
  // Compares a part of the text, so a row may leave out the end of a message, such as a limit.
  EXPECT_THAT(c.make(), ::testing::HasSubstr(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- fatal calls

struct FatalCase {
  const char* name;
  // Gets its context from the test, which makes it inside the statement expected to die.
  std::function<void(morvex::ArenaContext&)> run;
  // Brackets meant literally need a double backslash here, as in the row on the GRU state.
  const char* message;  // a regular expression
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

// One shared buffer for all inputs; the calls are meant to stop on shape, so the values do not
// matter. It is static because the tensors made from it only refer to it.
std::vector<float>& scratch() {
  static std::vector<float> v(4096, 0.25f);
  return v;
}
TensorMut input(morvex::Dims dims) {
  // The whole buffer is offered whatever the dims need; they may ask for at most its 4096 values.
  return TensorMut::from_slice(scratch().data(), scratch().size(), dims);
}

// Two layers, input 4 and hidden 4. The GruSetup ends with this function, but its weights lie in
// static storage.
Gru small_gru() {
  GruSetup s;
  return Gru::create(s.config, s.weights).value();
}
// Takes two channels and a 3 by 3 kernel without bias, so an input that fits has 2 on its channel
// axis and at least 3 rows and columns, padding aside.
Conv2d small_conv2d() {
  return Conv2d::create(conv2d_config(2, 4, 1, ConvKind::Plain), *tensor({4, 18}), nullptr)
      .value();
}
// Three features, which the fatal rows for batch normalisation match or miss on purpose.
morvex::BatchNormWeights bn_weights() {
  return {tensor({3}), tensor({3}), tensor({3}), tensor({3})};
}

// The layers are built inside the callables, so a failure in building one would also show up in
// the child process and not while the table is filled.
const std::vector<FatalCase>& fatal_cases() {
  static const std::vector<FatalCase> table = {
      {"gru_rank1", [](auto& ctx) { small_gru().forward(ctx, input({4}), TensorMut::absent()); },
       "Input must have 2 or 3 dimensions"},
      {"gru_rank4",
       [](auto& ctx) { small_gru().forward(ctx, input({1, 1, 2, 4}), TensorMut::absent()); },
       "Input must have 2 or 3 dimensions"},
      {"gru_input_features",
       [](auto& ctx) { small_gru().forward(ctx, input({3, 5}), TensorMut::absent()); },
       "GRU input has 5 features, the layer takes 4"},
      {"gru_state_size",
       [](auto& ctx) {
         // Six values on one axis miss both the rank and the size of the 2 by 4 state. The buffer
         // is static because the tensor refers to it.
         static std::vector<float> state(6);
         small_gru().forward(ctx, input({3, 4}), TensorMut::from_slice(state.data(), 6, {6}));
       },
       "GRU state must be a contiguous \\[2, 4\\] tensor"},
      {"conv2d_rank2", [](auto& ctx) { small_conv2d().forward(ctx, input({2, 8})); },
       "Conv2D only works for 3D and 4D inputs"},
      {"conv2d_input_smaller_than_kernel",
       [](auto& ctx) { small_conv2d().forward(ctx, input({2, 2, 8})); },
       "input height 2 padded by 0 on each side is 2, smaller than the dilated kernel 3"},
      {"conv2d_channels", [](auto& ctx) { small_conv2d().forward(ctx, input({1, 3, 4, 4})); },
       "Conv2d input has 3 channels, the layer takes 2"},
      {"conv1d_rank4",
       [](auto& ctx) {
         // A kernel of 1 makes [2, 2] the fitting weight, so creation succeeds and the rank of the
         // input is what stops the call.
         const auto conv = Conv1d::create({.in_channels = 2, .out_channels = 2, .kernel_size = 1},
                                          *tensor({2, 2}), nullptr);
         conv.value().forward(ctx, input({1, 1, 2, 4}));
       },
       "Conv1D only works for 2D and 3D inputs"},
      {"batch_norm1d_rank4",
       [](auto& ctx) {
         // Axis 1 holds 3 channels, equal to the features, so the fourth axis alone is at fault.
         morvex::BatchNorm1d::create(3, 1e-5f, bn_weights()).value().forward(ctx, input({1, 3, 2, 2}));
       },
       "internal error: entered unreachable code: input rank is checked above"},
      {"batch_norm2d_rank3",
       [](auto& ctx) {
         morvex::BatchNorm2d::create(3, 1e-5f, bn_weights()).value().forward(ctx, input({3, 2, 2}));
       },
       "BatchNorm2d input has 3 axes, expected 4"},
      {"batch_norm_more_channels_than_features",
       [](auto& ctx) {
         // The rank is right here and the 4 channels exceed the 3 features the layer has
         // statistics for.
         morvex::BatchNorm2d::create(3, 1e-5f, bn_weights()).value().forward(ctx, input({1, 4, 2, 2}));
       },
       "batch normalisation of 4 channels with 3 features"},
      {"layer_norm_partial_row",
       [](auto& ctx) {
         // 2 * 5 = 10 values make two rows of 4 and leave 2 over.
         morvex::LayerNorm::create(4, 1e-5f, nullptr, nullptr).value().forward(ctx, input({2, 5}));
       },
       "LayerNorm input of 10 values is not a whole number of rows of 4"},
      {"max_pool_rank2",
       [](auto& ctx) {
         morvex::MaxPool2d::create({}).value().forward(ctx, input({4, 4}));
       },
       "internal error: entered unreachable code: input dimensionality was checked above"},
      {"max_pool_empty_output",
       [](auto& ctx) {
         // The size rule answers with an error value in output_size, but forward has no error to
         // return, so the same misfit ends the process: 2 - 3 + 1 = 0 rows.
         morvex::MaxPool2d::create({{3, 3}, {1, 1}, {0, 0}, {1, 1}, false}).value().forward(
             ctx, input({1, 2, 4}));
       },
       "an input height of 2 gives an output height of 0"},
      {"max_pool_size_stride_zero",
       [](auto&) { morvex::MaxPool2d::output_size_for_dim(false, 4, 2, 0, 0, 1); },
       "attempt to divide by zero"},
      {"adaptive_pool_rank2",
       [](auto& ctx) { morvex::AdaptiveMaxPool2d::create(2, 2).value().forward(ctx, input({4, 4})); },
       "internal error: entered unreachable code: input dimensionality was checked above"},
      {"adaptive_pool_empty_input",
       [](auto& ctx) { morvex::AdaptiveMaxPool2d::create(2, 2).value().forward(ctx, input({3, 0, 4})); },
       "index out of range"},
  };
  return table;
}

class LayerFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(LayerFatal, StopsTheProcess) {
  const FatalCase& c = GetParam();
  // The statement runs in a child process that must end abnormally and print text matching the
  // pattern; a call that simply returns fails the test. The arena is made inside, so the parent
  // keeps nothing of it.
  EXPECT_DEATH(
      {
        morvex::ArenaMemory memory(layers_testing::test_regions());
        c.run(memory.context());
      },
      c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerFatal, ::testing::ValuesIn(fatal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
