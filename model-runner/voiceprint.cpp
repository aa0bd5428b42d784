/*
 * Decides whether a voiceprint can be used with a model, as a chain of early returns where the
 * first failed test determines the error.
 */
#include "model-runner/voiceprint.hpp"

namespace model_runner {

using model_interface::VoiceprintError;

qor_common::Result<void, VoiceprintError> check_voiceprint(
    const qormodel::Model& model, const model_interface::Voiceprint& voiceprint) {
  const auto* tse = model.metadata().get_if<qormodel::ModelMetadata::TseEnhancement>();
  if (tse == nullptr) return qor_common::unexpected(VoiceprintError{VoiceprintError::Incompatible});
  if (voiceprint.number != tse->voiceprint_number) {
    return qor_common::unexpected(
        VoiceprintError{VoiceprintError::Mismatch, tse->voiceprint_number, voiceprint.number});
  }
  const auto* dfn = model.network().dfn();
  if (dfn == nullptr || !dfn->config.speaker_fusion.has_value()) {
    return qor_common::unexpected(VoiceprintError{VoiceprintError::Incompatible});
  }
  const std::uint64_t size = dfn->config.speaker_fusion->embedding_size;
  const morvex::Tensor& e = voiceprint.embedding;
  // The rank is tested before dim(0) and dim(1) are asked for. With a size of 8, [1, 8] passes
  // while [8] and [2, 8] do not.
  const bool fits =
      e.has_value() && e.layout_in_bounds() && e.ndim() == 2 && e.dim(0) == 1 && e.dim(1) == size;
  if (!fits) {
    // The given size stays 0 without an embedding; otherwise it is the element count, so [2, 8]
    // reports 16 against 8.
    VoiceprintError error{VoiceprintError::Incompatible, size, 0};
    if (e.has_value()) {
      error.given = e.numel();
      error.given_ndim = e.ndim();
      error.given_shape = e.shape();
    }
    return qor_common::unexpected(error);
  }
  return {};
}

}  // namespace model_runner
