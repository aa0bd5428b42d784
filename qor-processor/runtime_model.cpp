#include "qor-processor/runtime_model.hpp"

#include <array>
#include <new>
#include <stdexcept>
#include <string_view>

#include "model-runner/analyzer_runner.hpp"
#include "model-runner/enhancement_runner.hpp"
#include "model-runner/enrollment_runner.hpp"
#include "model-runner/tse_enhancement_runner.hpp"
#include "model-runner/vad_runner.hpp"
#include "qor-common/format.hpp"

namespace qor {

namespace {

using MetadataKind = qormodel::ModelMetadata::Kind;
using NetworkKind = qormodel::ModelNetwork::Kind;
using Built = qor_common::Result<RuntimeModel, RuntimeModel::ModelTypeError>;

constexpr std::array<std::string_view, qormodel::ModelMetadata::kVariantCount> METADATA_NAMES = {
    "Enhancement", "TseEnhancement", "Vad", "Analysis", "Bypass", "Enrollment"};
constexpr std::array<std::string_view, qormodel::ModelNetwork::kVariantCount> NETWORK_NAMES = {
    "AudioInsightCrnn", "Bypass", "Dfn", "DfnVad", "FastEnhancer", "ObservabilityUnet", "TitaNet"};

std::string_view name(MetadataKind kind) {
  return METADATA_NAMES[static_cast<std::size_t>(kind)];
}
std::string_view name(NetworkKind kind) {
  return NETWORK_NAMES[static_cast<std::size_t>(kind)];
}

qor_common::Unexpected<RuntimeModel::ModelTypeError> refuse(std::string message) {
  return qor_common::unexpected(RuntimeModel::ModelTypeError{std::move(message)});
}

// A runner's result as a runtime model of the interface `Interface`.
template <class Interface, class Runner>
Built wrap(qor_common::Result<std::unique_ptr<Runner>> runner) {
  if (!runner.ok()) return refuse(runner.error().message);
  return RuntimeModel(RuntimeModel::Runner(std::unique_ptr<Interface>(std::move(runner.value()))));
}

// --- one function per row of the pairing table ---------------------------------------------
// Each runner compares the frames' bin count (the metadata's, 481 for the Bypass kind)
// with the bins its network was built for and refuses a difference, so that no model can
// hand a network frames of another size on the audio thread.

// Enhancement or Bypass metadata with the bypass network or a DeepFilterNet.
Built enhancement_row(const qormodel::Model& model) {
  return wrap<model_interface::EnhancementModelInterface>(
      model_runner::EnhancementRunner::create(model));
}

// Enhancement or Bypass metadata with a FastEnhancer: run by the enhancement runner,
// which refuses the network until it can build it.
Built fast_enhancer_row(const qormodel::Model& model) {
  return wrap<model_interface::EnhancementModelInterface>(
      model_runner::EnhancementRunner::create(model));
}

// TseEnhancement metadata with a DeepFilterNet; the runner starts without a voiceprint.
Built tse_enhancement_row(const qormodel::Model& model) {
  return wrap<model_interface::TseEnhancementModelInterface>(
      model_runner::TseEnhancementRunner::create(model));
}

// Vad metadata with the detector network.
Built vad_row(const qormodel::Model& model) {
  return wrap<model_interface::VadModelInterface>(model_runner::VadRunner::create(model));
}

// Analysis metadata with the audio-insight CRNN.
Built audio_insight_crnn_row(const qormodel::Model& model) {
  return wrap<model_interface::AnalysisModelInterface>(
      model_runner::AnalyzerRunner::create(model));
}

// Analysis metadata with the observability U-Net.
Built observability_unet_row(const qormodel::Model& model) {
  return wrap<model_interface::AnalysisModelInterface>(
      model_runner::AnalyzerRunner::create(model));
}

// Enrollment metadata with the speaker encoder.
Built titanet_row(const qormodel::Model& model) {
  return wrap<model_interface::EnrollmentModelInterface>(
      model_runner::EnrollmentRunner::create(model));
}

struct Pairing {
  MetadataKind metadata;
  NetworkKind network;
  Built (*build)(const qormodel::Model&);
};

// Every pairing of metadata kind and network variant that runs. The metadata kind
// chooses the runner; the network only has to be one that runner runs.
constexpr Pairing PAIRINGS[] = {
    {MetadataKind::Enhancement, NetworkKind::Bypass, enhancement_row},
    {MetadataKind::Enhancement, NetworkKind::Dfn, enhancement_row},
    {MetadataKind::Enhancement, NetworkKind::FastEnhancer, fast_enhancer_row},
    {MetadataKind::Bypass, NetworkKind::Bypass, enhancement_row},
    {MetadataKind::Bypass, NetworkKind::Dfn, enhancement_row},
    {MetadataKind::Bypass, NetworkKind::FastEnhancer, fast_enhancer_row},
    {MetadataKind::TseEnhancement, NetworkKind::Dfn, tse_enhancement_row},
    {MetadataKind::Vad, NetworkKind::DfnVad, vad_row},
    {MetadataKind::Analysis, NetworkKind::AudioInsightCrnn, audio_insight_crnn_row},
    {MetadataKind::Analysis, NetworkKind::ObservabilityUnet, observability_unet_row},
    {MetadataKind::Enrollment, NetworkKind::TitaNet, titanet_row},
};

}  // namespace

RuntimeModel::RuntimeModel(Runner runner) : runner_(std::move(runner)) {
  const bool present = std::visit([](const auto& r) { return r != nullptr; }, runner_);
  QOR_CHECK(present, "a runtime model without its runner");
}

qor_common::Result<RuntimeModel, RuntimeModel::ModelTypeError> RuntimeModel::from_model(
    const qormodel::Model& model) {
  const MetadataKind metadata = model.metadata().kind();
  const NetworkKind network = model.network().kind();
  for (const Pairing& row : PAIRINGS) {
    if (row.metadata != metadata || row.network != network) continue;
    // The network's records size what is allocated: running out is a model that
    // cannot be built here, not a stop.
    try {
      return row.build(model);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return refuse(
        qor_common::format("RuntimeModel: out of memory building a {} network", name(network)));
  }
  return refuse(qor_common::format("RuntimeModel: metadata kind {} does not run network {}",
                                   name(metadata), name(network)));
}

const model_interface::ModelInfo& RuntimeModel::info() const {
  return *std::visit([](const auto& r) -> const model_interface::ModelInfo* { return r.get(); },
                     runner_);
}

namespace {
// The runner of alternative I, or nullptr when the runtime model holds another.
template <std::size_t I>
auto* runner_of(const RuntimeModel::Runner& runner) {
  auto* r = std::get_if<I>(&runner);
  return r != nullptr ? r->get() : nullptr;
}
}  // namespace

model_interface::EnhancementModelInterface* RuntimeModel::enhancement() const {
  if (auto* r = runner_of<0>(runner_)) return r;
  return tse_enhancement();
}

model_interface::TseEnhancementModelInterface* RuntimeModel::tse_enhancement() const {
  return runner_of<1>(runner_);
}

model_interface::VadModelInterface* RuntimeModel::vad() const {
  return runner_of<2>(runner_);
}

model_interface::AnalysisModelInterface* RuntimeModel::analysis() const {
  return runner_of<3>(runner_);
}

model_interface::EnrollmentModelInterface* RuntimeModel::enrollment() const {
  return runner_of<4>(runner_);
}

}  // namespace qor
