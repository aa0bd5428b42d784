/*
 * Computes two-dimensional convolutions, choosing the cheapest route that the kernel and the
 * groups allow. create validates the configuration and keeps pointers to the weight and bias;
 * forward works out the output size and passes volumes one by one to forward_single_volume. Plain
 * and grouped layers multiply the weight by a column matrix from im2col, or by the input itself
 * for a pointwise kernel. Depthwise layers skip the matrix product and use direct loops for small
 * kernels, with a column matrix per channel otherwise. The bias is added at the end, whichever
 * route filled the output.
 */
#include "morvex/layers/conv2d.hpp"

#include <algorithm>
#include <cstring>

#include "morvex/layers/layer_support.hpp"
#include "morvex/layers/matmul.hpp"
#include "qor-common/fatal.hpp"

namespace morvex {

using layers_detail::MAX_GEOMETRY;
using qor_common::fail;
using qor_common::Result;

// The order of the tests matters: one group is Plain even for a single input channel, where
// Depthwise would fit too. With 8 inputs and 8 groups, 16 outputs give Depthwise and 12 give
// Grouped. This classifies without validating; create does that.
ConvKind conv_kind_for(std::uint64_t in_channels, std::uint64_t out_channels,
                       std::uint64_t groups) {
  if (groups == 1) return ConvKind::Plain;
  // The test for more than 0 channels precedes the remainder, which would otherwise divide by zero
  // when groups and in_channels are both 0.
  if (groups == in_channels && in_channels > 0 && out_channels % in_channels == 0) {
    return ConvKind::Depthwise;
  }
  return ConvKind::Grouped;
}

// With input 10, kernel 3, dilation 2, padding 1 and stride 2, the reach is 4, the extent 5 and
// the padded length 12, giving (12 - 5) / 2 + 1 = 4 outputs. The division rounds down, so trailing
// positions that do not fill a whole stride are dropped.
Result<std::uint64_t> conv_output_size(std::string_view layer, std::string_view axis,
                                       std::uint64_t in, std::uint64_t kernel,
                                       std::uint64_t stride, std::uint64_t padding,
                                       std::uint64_t dilation) {
  if (stride == 0) return fail("{}: stride {} is 0", layer, axis);
  if (kernel == 0) return fail("{}: kernel {} is 0", layer, axis);
  std::uint64_t reach = 0;
  std::uint64_t padded = 0;
  // kernel - 1 cannot wrap because a kernel of 0 was refused above. The builtin sees the product 2
  // * padding after it is formed, so the separate bound on padding guards that factor.
  if (__builtin_mul_overflow(dilation, kernel - 1, &reach) ||
      __builtin_add_overflow(in, 2 * padding, &padded) || padding > MAX_GEOMETRY) {
    return fail("{}: input {} {} with padding {} and kernel {} dilated by {} overflows", layer,
                axis, in, padding, kernel, dilation);
  }
  const std::uint64_t extent = reach + 1;
  // This also protects the unsigned subtraction in the return statement. Equality is allowed and
  // gives one output.
  if (padded < extent) {
    return fail("{}: input {} {} padded by {} on each side is {}, smaller than the dilated kernel {}",
                layer, axis, in, padding, padded, extent);
  }
  return (padded - extent) / stride + 1;
}

namespace {

constexpr std::string_view NAME = "Conv2d";

// Index 0 is the height and index 1 the width, the order that the configuration's pairs have
// throughout.
Result<void> check_geometry(std::string_view what, const Hw& value, std::uint64_t minimum) {
  for (int a = 0; a < 2; ++a) {
    if (value[a] < minimum || value[a] > MAX_GEOMETRY) {
      return fail("Conv2d: {} {} is {}, expected {} to {}", what, a == 0 ? "height" : "width",
                  value[a], minimum, MAX_GEOMETRY);
    }
  }
  return {};
}

// The volume's last three axes as C, H, W of a dense block.
struct Volume {
  std::uint64_t c, h, w;
};

// Reads the last three axes and checks that the block they describe lies inside the tensor. Some
// callers want nothing but these checks and drop the result.
Volume dense_volume(const TensorRecord& input) {
  QOR_CHECK(input.ndim() >= 3, "a convolution volume has at least 3 axes, not {}", input.ndim());
  QOR_CHECK(input.is_standard_layout(), "a convolution input must be contiguous");
  const std::uint64_t n = input.ndim();
  Volume v{input.dim(n - 3), input.dim(n - 2), input.dim(n - 1)};
  const std::uint64_t count = v.c * v.h * v.w;
  // An empty volume has no last index to check, and count - 1 would wrap around.
  if (count > 0) MORVEX_CHECK_INDEX(count - 1, input.len());
  return v;
}

// out[i] = sum over the count rows r, then kx = 0, 1, 2, of wts[r][kx] * rows[r][S i + kx]
// for i < m. The first row starts every sum and each further row adds its three terms in
// a pass of its own, so the loops vectorise and each value keeps the order of its terms.
template <std::int64_t S>
void interior_rows(float* out, const float* const* rows, const float* const* wts, int count,
                   std::int64_t m) {
  // Happens when the kernel rows of an output row all fall in the padding. The zeros must be
  // written, because out is uninitialised memory.
  if (count == 0) {
    std::fill(out, out + m, 0.0f);
    return;
  }
  for (int r = 0; r < count; ++r) {
    // The loops read up to in[S * (m - 1) + 2] without a test, so the caller may pass nothing but
    // columns whose three taps all lie inside the row.
    const float* in = rows[r];
    const float w0 = wts[r][0], w1 = wts[r][1], w2 = wts[r][2];
    // The first row assigns where later rows add, so out needs no clearing beforehand.
    if (r == 0) {
      for (std::int64_t i = 0; i < m; ++i)
        out[i] = w0 * in[S * i] + w1 * in[S * i + 1] + w2 * in[S * i + 2];
    } else {
      for (std::int64_t i = 0; i < m; ++i)
        out[i] = out[i] + w0 * in[S * i] + w1 * in[S * i + 1] + w2 * in[S * i + 2];
    }
  }
}

// Channels [first, first + count) of a dense [C, H, W] volume as a [count, H * W] matrix.
Tensor dense_matrix(const TensorMut& input, std::uint64_t first, std::uint64_t count) {
  // Called for its layout and bounds checks as well as for the sizes.
  const Volume v = dense_volume(input);
  const std::uint64_t plane = v.h * v.w;
  // The result is built on the input's own data, so the input must not be released before the
  // product is done. The two axes sit in the last two of the four slots, with 1 in the leading
  // ones. With planes of 12 values, channel 2 starts at value 24.
  return Tensor::from_raw_parts(input.data() + first * plane, count * plane, 2,
                                {1, 1, count, plane}, {count * plane, count * plane, plane, 1});
}

}  // namespace

namespace conv2d::im2col {

// Tap (ky, kx) of channel c fills one row, with a column per output position. For a 3x3 kernel,
// channel 1, ky 2, kx 0 is row (1 * 3 + 2) * 3 + 0 = 15, which is the order the weight columns
// must follow.
TensorMut im2col_general(ArenaContext& context, TensorMut input, std::uint64_t kh,
                         std::uint64_t kw, std::uint64_t sh, std::uint64_t sw, std::uint64_t ph,
                         std::uint64_t pw, std::uint64_t dh, std::uint64_t dw,
                         std::uint64_t out_h, std::uint64_t out_w) {
  const Volume v = dense_volume(input);
  const std::uint64_t positions = out_h * out_w;
  TensorMut columns = TensorMut::temporary_uninit(context, v.c * kh * kw, positions);
  float* out = columns.data();
  const float* src = input.data();
  const std::int64_t height = static_cast<std::int64_t>(v.h);
  // Rows are filled one at a time, each contiguously; the padding reads as 0.
  for (std::uint64_t c = 0; c < v.c; ++c) {
    for (std::uint64_t ky = 0; ky < kh; ++ky) {
      for (std::uint64_t kx = 0; kx < kw; ++kx) {
        float* row = out + ((c * kh + ky) * kw + kx) * positions;
        // The input column that this tap reads for output column 0. It is signed because the
        // padding can place it left of the input, as with kx 0 and pw 1, where it is -1.
        const std::int64_t x0 = static_cast<std::int64_t>(kx * dw) - static_cast<std::int64_t>(pw);
        // Depends on kx but not on the output row, so it is worked out once and reused for each
        // oy.
        const layers_detail::ValidRange range = layers_detail::valid_range(x0, sw, v.w, out_w);
        for (std::uint64_t oy = 0; oy < out_h; ++oy) {
          const std::int64_t y = static_cast<std::int64_t>(oy * sh + ky * dh) -
                                 static_cast<std::int64_t>(ph);
          float* dst = row + oy * out_w;
          // The test has to precede the conversion of y to unsigned below, where a negative row
          // would turn into a huge offset. With ph 1, ky 0 and oy 0, y is -1 and the run is zeros.
          if (y < 0 || y >= height) {
            std::fill(dst, dst + out_w, 0.0f);
          } else {
// y is now known to be inside the input; the horizontal padding is left to gather_row, which gets
// the range for it.
layers_detail::gather_row(dst, src + (c * v.h + static_cast<std::uint64_t>(y)) * v.w, x0, sw,
                                      range, out_w);
          }
        }
      }
    }
  }
  // The gathers read from the input's memory up to this point.
  input.release();
  return columns;
}

TensorMut im2col(ArenaContext& context, TensorMut input, std::uint64_t kh, std::uint64_t kw,
                 std::uint64_t sh, std::uint64_t sw, std::uint64_t ph, std::uint64_t pw,
                 std::uint64_t dh, std::uint64_t dw, std::uint64_t out_h, std::uint64_t out_w) {
  // A single tap at unit stride without padding makes row c of the column matrix equal to plane c,
  // so one copy replaces the gather. A 1x1 kernel with another dilation goes to the general
  // routine, which gives the same values.
  if (kh == 1 && kw == 1 && sh == 1 && sw == 1 && ph == 0 && pw == 0 && dh == 1 && dw == 1) {
    const Volume v = dense_volume(input);
    // The copy is sized by the input, so the caller's output size has to agree with it for the
    // matrix to have the expected columns.
    QOR_CHECK(out_h == v.h && out_w == v.w, "1x1 column matrix of {}x{} for an input of {}x{}",
              out_h, out_w, v.h, v.w);
    const std::uint64_t count = v.c * v.h * v.w;
    TensorMut columns = TensorMut::temporary_uninit(context, v.c, v.h * v.w);
    // The guard keeps memcpy from being called for an empty tensor, whose pointers may not be
    // valid.
    if (count > 0) std::memcpy(columns.data(), input.data(), count * sizeof(float));
    input.release();
    return columns;
  }
  // The 1x3 kernel and every other case share the row-by-row gather.
  return im2col_general(context, std::move(input), kh, kw, sh, sw, ph, pw, dh, dw, out_h, out_w);
}

}  // namespace conv2d::im2col

Result<Conv2d> Conv2d::create(const Conv2dConfig& config, const Tensor& weight,
                              const Tensor* bias) {
  QOR_TRY(check_geometry("kernel", config.kernel_size, 1));
  QOR_TRY(check_geometry("stride", config.stride, 1));
  QOR_TRY(check_geometry("padding", config.padding, 0));
  // A dilation of 0 passes: the taps along that axis then read the same position, and the extent
  // along it is 1.
  QOR_TRY(check_geometry("dilation", config.dilation, 0));
  const std::uint64_t in = config.in_channels;
  const std::uint64_t out = config.out_channels;
  const std::uint64_t groups = config.groups;
  if (in == 0) return fail("Conv2d: in_channels is 0");
  if (groups == 0) return fail("Conv2d: groups is 0");
  const std::uint64_t taps = config.kernel_size[0] * config.kernel_size[1];
  std::uint64_t group_inputs = in;
  // Sets group_inputs, the number of input channels an output channel sees. It fixes the width of
  // a weight row, so each kind must be checked before the division or assignment that yields it.
  switch (config.kind) {
    case ConvKind::Plain:
      if (groups != 1) return fail("Conv2d: a plain convolution has 1 group, not {}", groups);
      break;
    case ConvKind::Grouped:
      QOR_TRY(layers_detail::check_channel_groups(NAME, in, out, groups));
      group_inputs = in / groups;
      break;
    case ConvKind::Depthwise:
      if (groups != in) {
        return fail("Conv2d: a depthwise convolution has one group per input channel, {} groups for {} channels",
                    groups, in);
      }
      // The depthwise code gives every input channel out / in outputs, so a remainder would leave
      // output planes unwritten.
      if (out % in != 0) {
        return fail("Conv2d: output channels {} are not a multiple of {} input channels", out,
                    in);
      }
      group_inputs = 1;
      break;
    default:
      return fail("Conv2d: kind {} is not a convolution kind", static_cast<int>(config.kind));
  }
  // With 6 input channels, 2 groups and a 3x3 kernel, group_inputs is 3 and a weight row covers 3
  // * 9 = 27 values.
  QOR_TRY(layers_detail::check_conv_parameters(NAME, weight, bias, out, group_inputs, taps));

  Conv2d conv;
  // The address is stored, not the values, so the weight and a bias that is present must outlive
  // the layer and its copies.
  conv.weight_ = &weight;
  conv.bias_ = layers_detail::present(bias) ? bias : nullptr;
  conv.config_ = config;
  return conv;
}

Result<Hw> Conv2d::output_size(std::uint64_t h, std::uint64_t w) const {
  const Conv2dConfig& c = config_;
  auto oh = conv_output_size(NAME, "height", h, c.kernel_size[0], c.stride[0], c.padding[0],
                             c.dilation[0]);
  // A height that does not fit returns at once, so the error names the height even if the width is
  // wrong as well.
  if (!oh.ok()) return qor_common::unexpected(oh.error());
  auto ow = conv_output_size(NAME, "width", w, c.kernel_size[1], c.stride[1], c.padding[1],
                             c.dilation[1]);
  if (!ow.ok()) return qor_common::unexpected(ow.error());
  return Hw{oh.value(), ow.value()};
}

TensorMut Conv2d::forward(ArenaContext& context, TensorMut input) const {
  const std::uint64_t rank = input.ndim();
  if (rank != 3 && rank != 4) QOR_FATAL("Conv2D only works for 3D and 4D inputs");
  // Computed once for the whole batch, since its entries share height and width. An input that
  // does not fit is fatal here, while output_size reports it as an error.
  auto size = output_size(input.dim(rank - 2), input.dim(rank - 1));
  if (!size.ok()) QOR_FATAL("{}", size.error().message);
  const std::uint64_t out_h = size.value()[0];
  const std::uint64_t out_w = size.value()[1];
  if (rank == 3) return forward_single_volume(context, std::move(input), out_h, out_w);

  const Dims out_dims{input.dim(0), config_.out_channels, out_h, out_w};
  return layers_detail::forward_entries(
      context, std::move(input), out_dims,
      [&](ArenaContext& ctx, TensorMut entry) {
        return forward_single_volume(ctx, std::move(entry), out_h, out_w);
      });
}

// Takes over one [C, H, W] volume. out_h and out_w come from the caller, so they are recomputed
// and compared before they size the output and the loops.
TensorMut Conv2d::forward_single_volume(ArenaContext& context, TensorMut input,
                                        std::uint64_t out_h, std::uint64_t out_w) const {
  QOR_CHECK(input.ndim() == 3, "Conv2d volume has {} axes, expected 3", input.ndim());
  const Conv2dConfig& cfg = config_;
  const std::uint64_t channels = input.dim(0);
  const std::uint64_t height = input.dim(1);
  const std::uint64_t width = input.dim(2);
  QOR_CHECK(channels == cfg.in_channels, "Conv2d input has {} channels, the layer takes {}",
            channels, cfg.in_channels);
  auto size = output_size(height, width);
  QOR_CHECK(size.ok() && size.value()[0] == out_h && size.value()[1] == out_w,
            "Conv2d output {}x{} does not match the input {}x{}", out_h, out_w, height, width);

  const std::uint64_t out_c = cfg.out_channels;
  const std::uint64_t positions = out_h * out_w;
  // The memory is uninitialised, so the branch taken below has to write each position before the
  // bias is added.
  TensorMut output = TensorMut::heap_uninit(context, Dims{out_c, out_h, out_w});
  const auto [kh, kw] = cfg.kernel_size;
  const auto [sh, sw] = cfg.stride;
  const auto [ph, pw] = cfg.padding;
  const auto [dh, dw] = cfg.dilation;

  // A 1x1 kernel at unit stride without padding: the input is its own column matrix.
  const bool pointwise = kh == 1 && kw == 1 && sh == 1 && sw == 1 && ph == 0 && pw == 0;
  // The pointwise test leaves out the dilation on purpose, as a kernel of one tap has no second
  // tap to space out.
  switch (cfg.kind) {
    case ConvKind::Plain: {
      // A view of the output as [out_c, positions]: the product is written to its final place and
      // needs no copy afterwards.
      TensorMut dst = layers_detail::matrix_view(output.data(), output.len(), out_c, positions);
      if (pointwise) {
        // The column matrix would be a copy of the input: multiply the input itself.
        matmul(*weight_, dense_matrix(input, 0, channels), dst);
        // The product above read the input directly, so the release must follow it.
        input.release();
        break;
      }
      // The input is moved into im2col, which releases it after filling the columns.
      TensorMut columns = conv2d::im2col::im2col(context, std::move(input), kh, kw, sh, sw, ph,
                                                 pw, dh, dw, out_h, out_w);
      matmul(*weight_, columns, dst);
      columns.release();
      break;
    }
    case ConvKind::Grouped: {
      const std::uint64_t groups = cfg.groups;
      const std::uint64_t cin = channels / groups;
      const std::uint64_t cout = out_c / groups;
      constexpr view::Range ALL{0, view::MAX};
      // With 6 input channels, 4 output channels and 2 groups, cin is 3 and cout 2: group 1 reads
      // channels 3 to 5, uses weight rows 2 and 3 and writes from 2 * positions on. No output
      // channels means no products.
      for (std::uint64_t g = 0; g < groups && cout > 0; ++g) {
        const auto c0 = static_cast<std::int64_t>(g * cin);
        const auto o0 = static_cast<std::int64_t>(g * cout);
        const Tensor rows = weight_->view({{o0, o0 + static_cast<std::int64_t>(cout)}, ALL});
        // Each group's product lands directly in its block of output channels.
        TensorMut dst = layers_detail::matrix_view(output.data() + g * cout * positions,
                                                   cout * positions, cout, positions);
        // The group's channels are adjacent planes, so they serve as the column matrix without a
        // copy.
        if (pointwise) {
          matmul(rows, dense_matrix(input, g * cin, cin), dst);
          continue;
        }
        // Cutting along the channel axis keeps a contiguous input contiguous, which im2col checks
        // for.
        TensorMut part = input.view_mut({{c0, c0 + static_cast<std::int64_t>(cin)}, ALL, ALL});
        TensorMut columns = conv2d::im2col::im2col(context, std::move(part), kh, kw, sh, sw, ph,
                                                   pw, dh, dw, out_h, out_w);
        matmul(rows, columns, dst);
        // Given back before the next group starts, so the peak is one group's columns and not the
        // sum over the groups.
        columns.release();
      }
      // Held until here because every group reads its channels from this one tensor.
      input.release();
      break;
    }
    case ConvKind::Depthwise:
      // depthwise borrows the input by reference and leaves the release to this caller, whichever
      // of its paths returns.
      depthwise(input, channels, height, width, context, output, out_h, out_w);
      input.release();
      break;
  }

  layers_detail::add_channel_bias(output.data(), bias_, out_c, positions);
  return output;
}

// Each input channel is filtered on its own into mult output planes. Three routes follow, tried in
// this order: a 1x1 kernel without padding scales the input values, undilated 1x3 and 3x3 kernels
// run direct loops over the rows, and other kernels go through im2col.
void Conv2d::depthwise(TensorMut& input, std::uint64_t channels, std::uint64_t height,
                       std::uint64_t width, ArenaContext& context, TensorMut& output,
                       std::uint64_t out_h, std::uint64_t out_w) const {
  const Conv2dConfig& cfg = config_;
  QOR_CHECK(channels > 0, "attempt to divide by zero");
  // With 4 input and 8 output channels mult is 2, so input channel 1 feeds output channels 2 and
  // 3, by oc = c * mult + j.
  const std::uint64_t mult = cfg.out_channels / channels;
  const auto [kh, kw] = cfg.kernel_size;
  const auto [sh, sw] = cfg.stride;
  const auto [ph, pw] = cfg.padding;
  const auto [dh, dw] = cfg.dilation;
  const std::uint64_t positions = out_h * out_w;
  const float* wd = weight_->data();
  // Weights are read through both strides, wr from one output channel to the next and wc from tap
  // to tap, so the weight need not be contiguous.
  const std::uint64_t wr = weight_->stride(0);
  const std::uint64_t wc = weight_->stride(1);
  float* out = output.data();
  const std::int64_t H = static_cast<std::int64_t>(height);

  if (kh == 1 && kw == 1 && ph == 0 && pw == 0 && dh == 1 && dw == 1) {
    const float* src = input.data();
    // Unit stride without padding makes the output planes as large as the input planes, which is
    // why positions can serve as the step between input planes here.
    if (sh == 1 && sw == 1 && input.is_standard_layout()) {
      // Each output plane is its input plane times one weight: one run per plane.
      dense_volume(input);
      for (std::uint64_t c = 0; c < channels; ++c) {
        const float* plane = src + c * positions;
        for (std::uint64_t j = 0; j < mult; ++j) {
          const std::uint64_t oc = c * mult + j;
          const float w = wd[oc * wr];
          float* dst = out + oc * positions;
          for (std::uint64_t i = 0; i < positions; ++i) dst[i] = w * plane[i];
        }
      }
      return;
    }
    // Read through the strides: this path takes any layout.
    const std::uint64_t s0 = input.stride(0), s1 = input.stride(1), s2 = input.stride(2);
    for (std::uint64_t c = 0; c < channels; ++c) {
      for (std::uint64_t j = 0; j < mult; ++j) {
        const std::uint64_t oc = c * mult + j;
        const float w = wd[oc * wr];
        float* dst = out + oc * positions;
        for (std::uint64_t oy = 0; oy < out_h; ++oy) {
          const std::uint64_t row = c * s0 + oy * sh * s1;
          for (std::uint64_t ox = 0; ox < out_w; ++ox) {
            const std::uint64_t offset = row + ox * sw * s2;
            // Checked per value, since with arbitrary strides the last position of a dense block
            // says nothing about the reach.
            MORVEX_CHECK_INDEX(offset, input.len());
            dst[oy * out_w + ox] = w * src[offset];
          }
        }
      }
    }
    return;
  }

  // Dilated kernels are excluded because the loops below read three adjacent columns and
  // successive rows.
  const bool small = dh == 1 && dw == 1 && ((kh == 1 && kw == 3) || (kh == 3 && kw == 3));
  if (small) {
    dense_volume(input);
    const float* src = input.data();
    const std::int64_t s = static_cast<std::int64_t>(sw);
    const std::int64_t left = static_cast<std::int64_t>(pw);
    const std::int64_t W = static_cast<std::int64_t>(width);
    // Output columns [lo, hi) see all three kernel columns inside the row.
    const layers_detail::ValidRange first = layers_detail::valid_range(-left, sw, width, out_w);
    // Column ox is interior when its first and last taps are both inside. With width 5, padding 1
    // and stride 1, tap 0 is inside for [1, 5) and tap 2 for [0, 4), so the interior is [1, 4) and
    // columns 0 and 4 are edges.
    const layers_detail::ValidRange last = layers_detail::valid_range(2 - left, sw, width, out_w);
    const std::int64_t lo = std::max(first.lo, last.lo);
    // hi is never below lo. When no column sees all three taps the interior is empty, and the two
    // edge loops still meet without overlap.
    const std::int64_t hi = std::max(lo, std::min(first.hi, last.hi));
    const std::int64_t n = static_cast<std::int64_t>(out_w);
    for (std::uint64_t c = 0; c < channels; ++c) {
      const float* plane = src + c * height * width;
      for (std::uint64_t j = 0; j < mult; ++j) {
        const std::uint64_t oc = c * mult + j;
        // The weights are copied into a dense array, 3 or 9 of them, so the inner loops can index
        // them without the tap stride.
        float w[9];
        for (std::uint64_t t = 0; t < kh * 3; ++t) w[t] = wd[oc * wr + t * wc];
        float* dst = out + oc * positions;
        for (std::uint64_t oy = 0; oy < out_h; ++oy) {
          // The kernel rows inside the input; a row in the padding adds nothing.
          const float* rows[3];
          const float* wts[3];
          int count = 0;
          for (std::uint64_t ky = 0; ky < kh; ++ky) {
            // For a 3x3 kernel with ph 1 and oy 0, ky 0 gives y = -1 and is skipped. rows then
            // holds input rows 0 and 1 and wts the weights from w + 3 and w + 6, so the two arrays
            // stay paired by index.
            const std::int64_t y = static_cast<std::int64_t>(oy * sh + ky) -
                                   static_cast<std::int64_t>(ph);
            if (y < 0 || y >= H) continue;
            rows[count] = plane + static_cast<std::uint64_t>(y) * width;
            wts[count++] = w + ky * 3;
          }
          float* orow = dst + oy * out_w;
          // Each value sums its terms kernel row by kernel row, columns in order.
          const auto edge = [&](std::int64_t ox) {
            float acc = 0.0f;
            // Tests each tap on its own, which the interior loops avoid. With stride 1 and padding
            // 1, column 0 starts at -1, so tap 0 is left out and taps 1 and 2 read columns 0 and
            // 1.
            const std::int64_t x0 = ox * s - left;
            for (int r = 0; r < count; ++r) {
              for (std::int64_t kx = 0; kx < 3; ++kx) {
                const std::int64_t x = x0 + kx;
                if (x >= 0 && x < W) acc += wts[r][kx] * rows[r][x];
              }
            }
            orow[ox] = acc;
          };
          for (std::int64_t ox = 0; ox < lo; ++ox) edge(ox);
          // Strides 1 and 2 have their own instantiation of interior_rows, with the stride as a
          // compile-time constant. Other strides, and an empty interior, fall through to the loops
          // below.
          if ((s == 1 || s == 2) && hi > lo) {
            // Whole runs of outputs at once, each value's terms still added in kernel-row,
            // kernel-column order.
            const float* starts[3];
            // Moves each row pointer to the first tap of output column lo. With lo 1, stride 1 and
            // padding 1 that is input column 0; lo lies inside the valid range, so the offset is
            // not negative.
            for (int r = 0; r < count; ++r) starts[r] = rows[r] + (lo * s - left);
            if (s == 1)
              interior_rows<1>(orow + lo, starts, wts, count, hi - lo);
            else
              interior_rows<2>(orow + lo, starts, wts, count, hi - lo);
            // The right edge is finished here because the continue skips the general loops, which
            // would compute the same row again.
            for (std::int64_t ox = hi; ox < n; ++ox) edge(ox);
            continue;
          }
          // The same sum for larger strides, one output at a time. The terms are added separately
          // to keep the order used by edge and interior_rows, since another grouping could round
          // differently.
          for (std::int64_t ox = lo; ox < hi; ++ox) {
            const std::int64_t x0 = ox * s - left;
            float acc = 0.0f;
            for (int r = 0; r < count; ++r) {
              const float* in = rows[r] + x0;
              const float* wt = wts[r];
              acc += wt[0] * in[0];
              acc += wt[1] * in[1];
              acc += wt[2] * in[2];
            }
            orow[ox] = acc;
          }
          for (std::int64_t ox = hi; ox < n; ++ox) edge(ox);
        }
      }
    }
    return;
  }

  // Any other kernel: one column matrix per input channel, each output a dot product of
  // its weight row with the column of its position.
  const std::uint64_t taps = kh * kw;
  constexpr view::Range ALL{0, view::MAX};
  for (std::uint64_t c = 0; c < channels; ++c) {
    const auto ci = static_cast<std::int64_t>(c);
    // A view of a single channel, still three axes, so im2col sees an ordinary volume with C = 1
    // and yields one row per tap.
    TensorMut channel = input.view_mut({{ci, ci + 1}, ALL, ALL});
    TensorMut columns = conv2d::im2col::im2col(context, std::move(channel), kh, kw, sh, sw, ph,
                                               pw, dh, dw, out_h, out_w);
    const float* col = columns.data();
    // The mult output channels of this input channel share its column matrix and differ only in
    // their weight rows.
    for (std::uint64_t j = 0; j < mult; ++j) {
      const std::uint64_t oc = c * mult + j;
      float* dst = out + oc * positions;
      // The loop below accumulates tap by tap, so the uninitialised plane has to start at 0.
      std::fill(dst, dst + positions, 0.0f);
      // Goes through the taps outside and the positions inside, so each step adds one contiguous
      // row of the matrix, scaled by one weight, to the whole plane.
      for (std::uint64_t t = 0; t < taps; ++t) {
        const float w = wd[oc * wr + t * wc];
        const float* crow = col + t * positions;
        layers_detail::axpy(dst, crow, w, static_cast<std::int64_t>(positions));
      }
    }
    // Released once the last output channel that uses it is written, before the next input channel
    // builds its own.
    columns.release();
  }
}

}  // namespace morvex
