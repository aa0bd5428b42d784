#pragma once
// One instance's runnable model: the model's kind and network checked against each
// other, the network built from its records on memory of its own, and the runner of the
// kind around it. Built once for every processor, detector and analyzer; two runtime
// models from one decoded model share nothing but the weights, which stay in the
// model's bytes and are only read.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "model-interface/model_interface.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace qor {

class RuntimeModel {
 public:
  enum class Kind : std::uint8_t { Enhancement, TseEnhancement, Vad, Analysis, Enrollment };

  // Why a model cannot run: its kind and network do not pair, or its network cannot be
  // built (sizes that do not chain, a bin count other than the frames', a memory plan
  // too small or too large). The C functions answer it with 105.
  struct ModelTypeError {
    std::string message;
  };

  // Builds the runner that the model's metadata kind and network variant call for. The
  // model is borrowed: the caller keeps it (through its storage reference) alive for as
  // long as the runtime model lives. Never stops the process on model data. Allocates;
  // not for the audio path. Any number of threads may build from one model at once.
  static qor_common::Result<RuntimeModel, ModelTypeError> from_model(const qormodel::Model& model);

  RuntimeModel(RuntimeModel&&) noexcept = default;
  RuntimeModel& operator=(RuntimeModel&&) noexcept = default;

  Kind kind() const { return static_cast<Kind>(runner_.index()); }

  // The identifier and metadata of the decoded model, for every kind.
  const model_interface::ModelInfo& info() const;

  // The runner behind its kind's interface, or nullptr for another kind. enhancement()
  // also gives the target-speaker runner, which processes frames the same way.
  model_interface::EnhancementModelInterface* enhancement() const;
  model_interface::TseEnhancementModelInterface* tse_enhancement() const;
  model_interface::VadModelInterface* vad() const;
  model_interface::AnalysisModelInterface* analysis() const;
  model_interface::EnrollmentModelInterface* enrollment() const;

  // Alternatives in Kind order.
  using Runner = std::variant<std::unique_ptr<model_interface::EnhancementModelInterface>,
                              std::unique_ptr<model_interface::TseEnhancementModelInterface>,
                              std::unique_ptr<model_interface::VadModelInterface>,
                              std::unique_ptr<model_interface::AnalysisModelInterface>,
                              std::unique_ptr<model_interface::EnrollmentModelInterface>>;
  // Takes over a built runner (not null).
  explicit RuntimeModel(Runner runner);

 private:
  Runner runner_;
};

}  // namespace qor
