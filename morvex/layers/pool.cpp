/*
 * Slides or partitions the height-width planes of a float tensor and writes the maximum of each
 * window. Both forward methods unpack the input into Planes, reserve an uninitialised output and
 * fill it through one advancing pointer, so the loop order of batch, channel, row, column has to
 * match the contiguous output. The windowed pool takes its output shape from output_size, which
 * applies output_size_for_dim to each axis; the adaptive pool is given its shape and derives the
 * windows from it. Geometry is checked in the create functions, input sizes only once they are
 * known.
 */
#include "morvex/layers/pool.hpp"

#include <cmath>
#include <limits>

#include "morvex/layers/layer_support.hpp"
#include "qor-common/fatal.hpp"

namespace morvex {

namespace {

// The running maximum: a NaN, once in, stays; a new NaN or a greater value replaces it.
inline float max_step(float running, float value) {
  return !std::isnan(running) && (value > running || std::isnan(value)) ? value : running;
}

// Floor division for a positive divisor.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Integer division truncates toward zero, so a negative inexact quotient is one too high: -1 / 2
  // gives 0 with remainder -1, and the correction makes it -1.
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The four sizes and strides of a rank-3 or rank-4 input, N = 1 for rank 3.
struct Planes {
  std::uint64_t n, c, h, w;
  // Strides count floats, not bytes, as they are added to a float pointer.
  std::uint64_t sn, sc, sh, sw;
};

Planes planes_of(const TensorRecord& input) {
  if (input.ndim() != 3 && input.ndim() != 4) {
    QOR_FATAL("internal error: entered unreachable code: input dimensionality was checked above");
  }
  const Slots& sh = input.shape();
  const Slots& st = input.strides();
  // Right-aligned slots: slot 0 is 1 for rank 3 and its stride is never multiplied by
  // more than 0.
  return {sh[0], sh[1], sh[2], sh[3], input.ndim() == 4 ? st[0] : 0, st[1], st[2], st[3]};
}

Dims output_dims(const TensorRecord& input, std::uint64_t oh, std::uint64_t ow) {
  // dim() counts from the leading axis, unlike the right-aligned slots, so for rank 3 the channels
  // are dim(0) and no batch axis is invented.
  if (input.ndim() == 4) return Dims{input.dim(0), input.dim(1), oh, ow};
  return Dims{input.dim(0), oh, ow};
}

}  // namespace

qor_common::Result<MaxPool2d> MaxPool2d::create(const MaxPool2dConfig& config) {
  constexpr std::uint64_t limit = layers_detail::MAX_GEOMETRY;
  const char* axes[2] = {"height", "width"};
  for (int a = 0; a < 2; ++a) {
    if (config.stride[a] == 0) return qor_common::fail("MaxPool2d: stride {} is 0", axes[a]);
    // The bound also covers the product of dilation and kernel size that output_size_for_dim forms
    // in signed 64-bit arithmetic.
    if (config.kernel_size[a] > limit || config.stride[a] > limit || config.padding[a] > limit ||
        config.dilation[a] > limit) {
      return qor_common::fail(
          "MaxPool2d: {} geometry (kernel {}, stride {}, padding {}, dilation {}) is above {}",
          axes[a], config.kernel_size[a], config.stride[a], config.padding[a],
          config.dilation[a], limit);
    }
  }
  MaxPool2d pool;
  pool.config_ = config;
  return pool;
}

std::int64_t MaxPool2d::output_size_for_dim(bool ceil_mode, std::int64_t input_size,
                                            std::int64_t kernel_size, std::int64_t stride,
                                            std::int64_t padding, std::int64_t dilation) {
  // This function is public and static, so it can be reached without the stride check in create.
  if (stride == 0) QOR_FATAL("attempt to divide by zero");
  const std::int64_t f = input_size + 2 * padding - dilation * (kernel_size - 1) - 1;
  // Floor division matters when the window exceeds the padded input: input 2, kernel 3, stride 2,
  // no padding gives f = -1 and a length of 0, where truncation would report 1.
  if (!ceil_mode) return floor_div(f, stride) + 1;
  const std::int64_t q = floor_div(f + stride - 1, stride);
  // The extra window is kept only if it starts before the right padding. Input 5, kernel 2, stride
  // 2, no padding: q = 2 and 4 < 5, so 3 windows. With stride 3 and padding 1, q = 2 but 6 < 6
  // fails, so 2 remain.
  return q * stride < input_size + padding ? q + 1 : q;
}

qor_common::Result<std::array<std::uint64_t, 2>> MaxPool2d::output_size(std::uint64_t h,
                                                                         std::uint64_t w) const {
  const std::uint64_t in[2] = {h, w};
  std::array<std::uint64_t, 2> out{};
  for (int a = 0; a < 2; ++a) {
    // Checked before the casts below, so that the size fits the signed formula.
    if (in[a] > layers_detail::MAX_GEOMETRY * 16) {
      return qor_common::fail("MaxPool2d: input {} {} is too large", a == 0 ? "height" : "width",
                              in[a]);
    }
    const std::int64_t size = output_size_for_dim(
        config_.ceil_mode, static_cast<std::int64_t>(in[a]),
        static_cast<std::int64_t>(config_.kernel_size[a]),
        static_cast<std::int64_t>(config_.stride[a]), static_cast<std::int64_t>(config_.padding[a]),
        static_cast<std::int64_t>(config_.dilation[a]));
    if (size <= 0) {
      return qor_common::fail("MaxPool2d: an input {} of {} gives an output {} of {}",
                              a == 0 ? "height" : "width", in[a], a == 0 ? "height" : "width",
                              size);
    }
    out[a] = static_cast<std::uint64_t>(size);
  }
  return out;
}

TensorMut MaxPool2d::forward(ArenaContext& context, const TensorRecord& input) const {
  const Planes p = planes_of(input);
  // The size is settled before the output is reserved; a shape that gives no output ends the
  // process here.
  auto size = output_size(p.h, p.w);
  if (!size.ok()) QOR_FATAL("{}", size.error().message);
  const std::uint64_t oh = size.value()[0], ow = size.value()[1];
  TensorMut output = TensorMut::heap_uninit(context, output_dims(input, oh, ow));

  const auto [kh, kw] = config_.kernel_size;
  // Window positions can be negative inside the padding, so the geometry is made signed first;
  // unsigned, 0 * stride - 1 would wrap to a huge index.
  const std::int64_t sy = static_cast<std::int64_t>(config_.stride[0]);
  const std::int64_t sx = static_cast<std::int64_t>(config_.stride[1]);
  const std::int64_t py = static_cast<std::int64_t>(config_.padding[0]);
  const std::int64_t px = static_cast<std::int64_t>(config_.padding[1]);
  const std::int64_t dy = static_cast<std::int64_t>(config_.dilation[0]);
  const std::int64_t dx = static_cast<std::int64_t>(config_.dilation[1]);
  const std::int64_t height = static_cast<std::int64_t>(p.h);
  const std::int64_t width = static_cast<std::int64_t>(p.w);
  const float* src = input.data();
  float* dst = output.data();
  constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

  for (std::uint64_t n = 0; n < p.n; ++n) {
    for (std::uint64_t c = 0; c < p.c; ++c) {
      const float* plane = src + n * p.sn + c * p.sc;
      for (std::uint64_t oy = 0; oy < oh; ++oy) {
        for (std::uint64_t ox = 0; ox < ow; ++ox) {
          float running = NEG_INF;
          // The first value inside the input seeds the maximum. If none is found, running is still
          // negative infinity when it is stored.
          bool started = false;
          const std::int64_t y0 = static_cast<std::int64_t>(oy) * sy - py;
          const std::int64_t x0 = static_cast<std::int64_t>(ox) * sx - px;
          for (std::uint64_t ky = 0; ky < kh; ++ky) {
            const std::int64_t y = y0 + static_cast<std::int64_t>(ky) * dy;
            // Padding is skipped rather than read as a value, and a whole kernel row at once,
            // before a pointer to it is formed.
            if (y < 0 || y >= height) continue;
            const float* row = plane + static_cast<std::uint64_t>(y) * p.sh;
            for (std::uint64_t kx = 0; kx < kw; ++kx) {
              const std::int64_t x = x0 + static_cast<std::int64_t>(kx) * dx;
              if (x < 0 || x >= width) continue;
              const float v = row[static_cast<std::uint64_t>(x) * p.sw];
              running = started ? max_step(running, v) : v;
              started = true;
            }
          }
          *dst++ = running;
        }
      }
    }
  }
  return output;
}

qor_common::Result<AdaptiveMaxPool2d> AdaptiveMaxPool2d::create(std::uint64_t out_h,
                                                                std::uint64_t out_w) {
  // Both sizes are divisors when forward computes its bins.
  if (out_h == 0 || out_w == 0) {
    return qor_common::fail("AdaptiveMaxPool2d: output size {}x{} has a 0", out_h, out_w);
  }
  AdaptiveMaxPool2d pool;
  pool.out_h_ = out_h;
  pool.out_w_ = out_w;
  return pool;
}

TensorMut AdaptiveMaxPool2d::forward(ArenaContext& context, TensorMut input) const {
  const Planes p = planes_of(input);
  // An empty bin has no first value (only reached when there is an output to fill).
  if (p.n * p.c > 0 && (p.h == 0 || p.w == 0)) fail_index_out_of_range(0, 0, __FILE__, __LINE__);
  TensorMut output = TensorMut::heap_uninit(context, output_dims(input, out_h_, out_w_));
  const float* src = input.data();
  float* dst = output.data();
  for (std::uint64_t n = 0; n < p.n; ++n) {
    for (std::uint64_t c = 0; c < p.c; ++c) {
      const float* plane = src + n * p.sn + c * p.sc;
      for (std::uint64_t oy = 0; oy < out_h_; ++oy) {
        const std::uint64_t y0 = oy * p.h / out_h_;
        // The end is rounded up and exclusive, so neighbouring bins may overlap but none is empty.
        // Height 5 into 3 gives rows 0-1, 1-3 and 3-4; height 2 into 3 gives rows 0, 0-1 and 1.
        const std::uint64_t y1 = ((oy + 1) * p.h + out_h_ - 1) / out_h_;
        for (std::uint64_t ox = 0; ox < out_w_; ++ox) {
          const std::uint64_t x0 = ox * p.w / out_w_;
          const std::uint64_t x1 = ((ox + 1) * p.w + out_w_ - 1) / out_w_;
          // Needs a bin with at least one value, hence the check above. The loops read this value
          // again, which leaves the maximum unchanged.
          float running = plane[y0 * p.sh + x0 * p.sw];
          for (std::uint64_t y = y0; y < y1; ++y) {
            for (std::uint64_t x = x0; x < x1; ++x) {
              running = max_step(running, plane[y * p.sh + x * p.sw]);
            }
          }
          *dst++ = running;
        }
      }
    }
  }
  // src points into the input's data, so the input is given up only after the last read.
  input.release();
  return output;
}

}  // namespace morvex
