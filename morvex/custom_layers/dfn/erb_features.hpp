#pragma once
// Compressed energies on ERB bands: the power of each bin summed into bands by the
// model's filter bank, optionally log-compressed.

#include "morvex/arena/arena.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"

namespace dfn {

class ErbFeatures {
 public:
  // erb_matrix [F, E]: row f holds the weight of bin f in each band. It must outlive
  // the layer. Refused unless it is a present [F, E] tensor in standard layout with
  // F and E at least 1.
  static qor_common::Result<ErbFeatures> create(const morvex::Tensor& erb_matrix, bool log);

  // spectrum [1, 2, F, T] (plane 0 real, plane 1 imaginary; any strides; only batch
  // entry 0 is read), taken over. Returns a new heap-arena tensor [1, 1, T, E].
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, morvex::TensorMut spectrum) const;

  std::uint64_t bins() const { return erb_matrix_->dim(0); }
  std::uint64_t bands() const { return erb_matrix_->dim(1); }

 private:
  ErbFeatures(const morvex::Tensor* erb_matrix, bool log) : erb_matrix_(erb_matrix), log_(log) {}

  const morvex::Tensor* erb_matrix_;
  bool log_;
};

}  // namespace dfn
