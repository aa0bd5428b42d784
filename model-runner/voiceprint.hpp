#pragma once
// Whether a voiceprint fits a target-speaker model.

#include "model-interface/model_interface.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace model_runner {

// In this order: the model must be of the target-speaker kind (else Incompatible); the
// voiceprint's number must be the model's (else Mismatch with both numbers); the
// network must be a DeepFilterNet with speaker conditioning (else Incompatible); the
// embedding must be a [1, embedding size] tensor (else Incompatible with the expected
// size and what was given).
qor_common::Result<void, model_interface::VoiceprintError> check_voiceprint(
    const qormodel::Model& model, const model_interface::Voiceprint& voiceprint);

}  // namespace model_runner
