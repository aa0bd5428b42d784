#pragma once
// The fully connected layer: y = x·W + b over the last axis of its input.

#include <cstdint>

#include "morvex/arena/arena.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"

namespace morvex {

class Linear {
 public:
  // weight [in_features, out_features], used unchanged as the right operand; bias absent
  // or out_features values. The layer refers to both and owns nothing: they must outlive
  // it. Checks nothing (matmul checks every product when it runs).
  Linear(const Tensor& weight, const Tensor& bias, std::uint64_t in_features,
         std::uint64_t out_features)
      : weight_(&weight), in_features_(in_features), out_features_(out_features), bias_(&bias) {}

  // The same, for weights and bias read from a model: refuses a weight that is not
  // [in_features, out_features], a bias that does not hold out_features values, and
  // records whose layout reaches outside their values.
  static qor_common::Result<Linear> create(const Tensor& weight, const Tensor& bias,
                                           std::uint64_t in_features, std::uint64_t out_features);

  // input: rank 2 to 4, last axis in_features; taken over and released before the
  // return. Returns a new heap-arena tensor of the input's rank whose last axis has
  // out_features values. A rank-3 or rank-4 input that is not contiguous is first copied
  // into a stack-arena temporary; a rank-2 input is used with its strides as they are.
  // audio path: allocates nothing, takes no lock
  TensorMut forward(ArenaContext& context, TensorMut input) const;

  // input [rows, in_features] of rank exactly 2, taken over and released; output the
  // caller's [rows, out_features], any strides (a column range of a wider tensor). Writes
  // input·W (+ b) into output.
  // audio path: allocates nothing, takes no lock
  void forward_into(TensorMut input, TensorMut& output) const;
  void forward_into(TensorMut input, TensorMut&& output) const {
    forward_into(std::move(input), output);
  }

  const Tensor& weight() const { return *weight_; }
  const Tensor& bias() const { return *bias_; }
  bool has_bias() const { return bias_->has_value(); }
  std::uint64_t in_features() const { return in_features_; }
  std::uint64_t out_features() const { return out_features_; }

 private:
  const Tensor* weight_;
  std::uint64_t in_features_;
  std::uint64_t out_features_;
  const Tensor* bias_;  // an absent tensor when the layer has none
};

}  // namespace morvex
