#pragma once
// A fully connected layer whose features are cut into equal groups, each with its own
// small Linear: 1/groups of the cost of a dense layer.

#include <array>
#include <cstdint>
#include <optional>

#include "morvex/arena/arena.hpp"
#include "morvex/layers/linear.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/records.hpp"

namespace dfn {

inline constexpr std::uint64_t MAX_LINEAR_GROUPS = 8;

struct GroupedLinearConfig {
  std::uint64_t in_features = 0;
  std::uint64_t out_features = 0;
  std::uint64_t groups = 1;
};

class GroupedLinear {
 public:
  // Layout: [rows, in_features] or [B, T, in_features] -> the same with out_features.
  // Group g maps input columns [g in/G, (g+1) in/G) to output columns
  // [g out/G, (g+1) out/G) with entry g of the record. Refuses 0 or more than 8 groups,
  // sizes that are not multiples of the groups, a missing entry ("Params should
  // exist") and weights that are not [in/G, out/G] with out/G bias values.
  static qor_common::Result<GroupedLinear> create(const GroupedLinearConfig& config,
                                                  const qormodel::GroupedLinearParams& params);

  // input taken over and released; a new heap-arena tensor. A rank-3 input that is not
  // contiguous is copied first.
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, morvex::TensorMut input) const;

  std::uint64_t groups() const { return groups_; }
  std::uint64_t in_features() const { return groups_ * group_in_; }
  std::uint64_t out_features() const { return groups_ * group_out_; }

 private:
  GroupedLinear() = default;
  // The one-row product through the streaming kernel into y; false when it does not apply.
  bool streamed(const float* x, float* y) const;

  std::array<std::optional<morvex::Linear>, MAX_LINEAR_GROUPS> layers_{};
  std::uint64_t groups_ = 0;
  std::uint64_t group_in_ = 0;
  std::uint64_t group_out_ = 0;
};

}  // namespace dfn
