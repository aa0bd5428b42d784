/*
 * Computes a one-dimensional convolution as matrix products: im2col lays out the input window of
 * each output position as a column, and matmul multiplies the weight rows by those columns. create
 * validates the configuration and keeps pointers to the weight and bias. forward derives the
 * output length once, hands batches to forward_entries and sends single sequences to
 * forward_single_sequence, which runs one product per group and adds the bias last. Column
 * matrices are temporaries released after their product, while results are heap-arena tensors.
 */
#include "morvex/layers/conv1d.hpp"

#include "morvex/layers/layer_support.hpp"
#include "morvex/layers/matmul.hpp"
#include "qor-common/fatal.hpp"

namespace morvex {

using layers_detail::MAX_GEOMETRY;
using qor_common::fail;
using qor_common::Result;

namespace {

constexpr std::string_view NAME = "Conv1d";

// Both limits are inclusive. The upper one keeps the values moderate before they enter the
// position arithmetic in im2col, part of which is signed.
Result<void> check_geometry(std::string_view what, std::uint64_t value, std::uint64_t minimum) {
  if (value < minimum || value > MAX_GEOMETRY) {
    return fail("Conv1d: {} is {}, expected {} to {}", what, value, minimum, MAX_GEOMETRY);
  }
  return {};
}

}  // namespace

namespace conv1d::im2col {

// With k 3, s 2, p 1, d 1 and length 5 there are 3 outputs. Tap 0 has offset -1 and reads
// positions -1, 1 and 3, so its row is 0, x1, x3; tap 2 has offset 1 and reads 1, 3 and 5, so its
// row is x1, x3, 0.
TensorMut im2col(ArenaContext& context, TensorMut input, std::uint64_t k, std::uint64_t s,
                 std::uint64_t p, std::uint64_t d, std::uint64_t out_len) {
  QOR_CHECK(input.ndim() >= 2, "a convolution sequence has at least 2 axes, not {}",
            input.ndim());
  QOR_CHECK(input.is_standard_layout(), "a convolution input must be contiguous");
  const std::uint64_t n = input.ndim();
  const std::uint64_t channels = input.dim(n - 2);
  const std::uint64_t length = input.dim(n - 1);
  // An empty input skips the check, since the count minus 1 would wrap around.
  if (channels * length > 0) MORVEX_CHECK_INDEX(channels * length - 1, input.len());
  TensorMut columns = TensorMut::temporary_uninit(context, channels * k, out_len);
  float* out = columns.data();
  const float* src = input.data();
  // Row by row, each contiguously; positions in the padding read as 0. A tap reads the
  // same positions of every channel.
  for (std::uint64_t j = 0; j < k; ++j) {
    // Both terms are converted before the subtraction because the offset is negative whenever the
    // padding exceeds j * d.
    const std::int64_t offset = static_cast<std::int64_t>(j * d) - static_cast<std::int64_t>(p);
    const layers_detail::ValidRange range = layers_detail::valid_range(offset, s, length, out_len);
    for (std::uint64_t c = 0; c < channels; ++c) {
      layers_detail::gather_row(out + (c * k + j) * out_len, src + c * length, offset, s, range,
                                out_len);
    }
  }
  // src points into the input, so it can be given back no earlier than this.
  input.release();
  return columns;
}

}  // namespace conv1d::im2col

Result<Conv1d> Conv1d::create(const Conv1dConfig& config, const Tensor& weight,
                              const Tensor* bias) {
  QOR_TRY(check_geometry("kernel_size", config.kernel_size, 1));
  QOR_TRY(check_geometry("stride", config.stride, 1));
  QOR_TRY(check_geometry("padding", config.padding, 0));
  // A dilation of 0 is accepted: every tap then reads the same position, and the kernel counts as
  // one position long in the output size.
  QOR_TRY(check_geometry("dilation", config.dilation, 0));
  const std::uint64_t in = config.in_channels;
  const std::uint64_t out = config.out_channels;
  const std::uint64_t groups = config.groups;
  if (in == 0) return fail("Conv1d: in_channels is 0");
  if (groups == 0) return fail("Conv1d: groups is 0");
  if (config.kind == ConvKind::Plain) {
    if (groups != 1) return fail("Conv1d: a plain convolution has 1 group, not {}", groups);
  } else if (config.kind == ConvKind::Grouped || config.kind == ConvKind::Depthwise) {
    // Both kinds take the same path in the forward code, so a depthwise layer needs no more than
    // the group checks here.
    QOR_TRY(layers_detail::check_channel_groups(NAME, in, out, groups));
  } else {
    return fail("Conv1d: kind {} is not a convolution kind", static_cast<int>(config.kind));
  }
  // Runs after the group checks, so the division has a nonzero divisor. With 8 input channels, 2
  // groups and a kernel of 3, a weight row covers 4 * 3 = 12 values.
  QOR_TRY(layers_detail::check_conv_parameters(NAME, weight, bias, out, in / groups,
                                               config.kernel_size));

  Conv1d conv;
  // The layer keeps the address alone, so the weight, and the bias if present, must outlive it and
  // its copies.
  conv.weight_ = &weight;
  conv.bias_ = layers_detail::present(bias) ? bias : nullptr;
  conv.config_ = config;
  return conv;
}

Result<std::uint64_t> Conv1d::output_length(std::uint64_t length) const {
  return conv_output_size(NAME, "length", length, config_.kernel_size, config_.stride,
                          config_.padding, config_.dilation);
}

TensorMut Conv1d::forward(ArenaContext& context, TensorMut input) const {
  const std::uint64_t rank = input.ndim();
  if (rank != 2 && rank != 3) QOR_FATAL("Conv1D only works for 2D and 3D inputs");
  auto size = output_length(input.dim(rank - 1));
  // A length that does not fit ends in a fatal error here, not in a returned one; output_length is
  // the way to test a length beforehand.
  if (!size.ok()) QOR_FATAL("{}", size.error().message);
  const std::uint64_t out_len = size.value();
  if (rank == 2) return forward_single_sequence(context, std::move(input), out_len);

  const Dims out_dims{input.dim(0), config_.out_channels, out_len};
  return layers_detail::forward_entries(
      context, std::move(input), out_dims,
      [&](ArenaContext& ctx, TensorMut entry) {
        return forward_single_sequence(ctx, std::move(entry), out_len);
      });
}

TensorMut Conv1d::forward_single_sequence(ArenaContext& context, TensorMut input,
                                          std::uint64_t out_len) const {
  QOR_CHECK(input.ndim() == 2, "Conv1d sequence has {} axes, expected 2", input.ndim());
  const Conv1dConfig& cfg = config_;
  const std::uint64_t channels = input.dim(0);
  QOR_CHECK(channels == cfg.in_channels, "Conv1d input has {} channels, the layer takes {}",
            channels, cfg.in_channels);
  auto size = output_length(input.dim(1));
  // out_len comes from the caller and sizes both the output and the column matrix, so it is
  // recomputed and compared before anything is written.
  QOR_CHECK(size.ok() && size.value() == out_len, "Conv1d output length {} does not match the input length {}",
            out_len, input.dim(1));

  const std::uint64_t out_c = cfg.out_channels;
  TensorMut output = TensorMut::heap_uninit(context, Dims{out_c, out_len});
  const std::uint64_t k = cfg.kernel_size, s = cfg.stride, p = cfg.padding, d = cfg.dilation;
  if (cfg.kind == ConvKind::Plain) {
    // The input is moved into im2col, which releases it once the columns are filled.
    TensorMut columns = conv1d::im2col::im2col(context, std::move(input), k, s, p, d, out_len);
    matmul(*weight_, columns, output);
    columns.release();
  } else {
    const std::uint64_t groups = cfg.groups;
    const std::uint64_t cin = channels / groups;
    const std::uint64_t cout = out_c / groups;
    constexpr view::Range ALL{0, view::MAX};
    // With 4 input channels, 6 output channels and 2 groups, cin is 2 and cout 3: group 1 reads
    // channels 2 and 3, uses weight rows 3 to 5 and writes from 3 * out_len on. Without output
    // channels there is nothing to multiply.
    for (std::uint64_t g = 0; g < groups && cout > 0; ++g) {
      const auto c0 = static_cast<std::int64_t>(g * cin);
      const auto o0 = static_cast<std::int64_t>(g * cout);
      // A slice of whole channels of a contiguous input is itself contiguous, as im2col demands.
      TensorMut part = input.view_mut({{c0, c0 + static_cast<std::int64_t>(cin)}, ALL});
      TensorMut columns = conv1d::im2col::im2col(context, std::move(part), k, s, p, d, out_len);
      const Tensor rows = weight_->view({{o0, o0 + static_cast<std::int64_t>(cout)}, ALL});
      // Each group's product lands directly in its block of output channels.
      TensorMut dst = layers_detail::matrix_view(output.data() + g * cout * out_len,
                                                 cout * out_len, cout, out_len);
      matmul(rows, columns, dst);
      // Released inside the loop, so one column matrix at a time is held, however many groups
      // there are.
      columns.release();
    }
  }

  // The output starts uninitialised, so the bias can be added only once the products have been
  // written.
  layers_detail::add_channel_bias(output.data(), bias_, out_c, out_len);
  input.release();
  return output;
}

}  // namespace morvex
