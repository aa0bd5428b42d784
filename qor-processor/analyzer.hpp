#pragma once
// The analysing half of an analyzer pair, used from any thread: it takes the newest
// spectrum snapshot its collector published (or silence while a reset is pending), runs
// the analysis network over it once and combines the network's ten outputs into seven
// scores. create_analyzer_pair builds both halves from one analysis model.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model-interface/model_interface.hpp"
#include "qor-common/result.hpp"
#include "qor-processor/collector.hpp"
#include "qor-processor/model_storage.hpp"
#include "qor-processor/processor_error.hpp"
#include "qor-processor/runtime_model.hpp"
#include "qor-processor/spectrum_ring.hpp"
#include "qor-sdk-telemetry/telemetry_session.hpp"

namespace qor {

// The seven scores of one analysis, in the order of the C record.
struct AnalysisScores {
  float risk_score = 0.0f;
  float speaker_reverb = 0.0f;
  float speaker_loudness = 0.0f;
  float interfering_speech = 0.0f;
  float noise = 0.0f;
  float codec_degradation = 0.0f;
  float packet_loss = 0.0f;
};

// The weights w0, w1, w2 of the model's post-processing, in stored order.
struct ScoreWeights {
  float w0 = 0.0f;
  float w1 = 0.0f;
  float w2 = 0.0f;
};

// The risk score is ((o2 w0) + (o0 w1)) + (o1 w2) in f32; the interfering speech is the
// larger of o6 and o7, or the one that is a number when the other is not.
AnalysisScores combine_scores(const model_interface::AnalysisOutput& output,
                              const ScoreWeights& weights);

struct AnalyzerPair;

// Both halves over `runtime`, which must hold an analysis runner whose metadata is of
// the Analysis kind (else ModelTypeUnsupported, as for metadata the pipeline refuses);
// `storage` keeps the model's bytes alive for the runner. The metrics session is opened
// first, with the analyzers' fixed configuration (metrics off, whatever the
// environment says); Internal when it cannot be started. Everything built is released
// on a refusal. Allocates.
qor_common::Result<AnalyzerPair, ProcessorError> create_analyzer_pair(SharedModelStorage storage,
                                                                      RuntimeModel runtime);

class Analyzer {
 public:
  using SnapshotReader = triple_buffer::Reader<Snapshot<model_interface::SpectrumValue>>;

  Analyzer(Analyzer&&) noexcept = default;
  Analyzer& operator=(Analyzer&&) noexcept = default;

  // One analysis of the newest snapshot, or of silence while a reset request is pending.
  // Internal when the input does not fit the model's analysis settings (a minimum frame
  // count above the window, for instance). Runs the whole network: not for the audio
  // thread.
  qor_common::Result<AnalysisScores, ProcessorError> analyze();

  // Asks the collector to forget its frames at its next buffer call; analyses until then
  // see silence. Any thread, at any time.
  void request_reset() noexcept;

  // Ends the metrics session; idempotent. Analyzers run with metrics off, so there is
  // no session task to wait for.
  void terminate_session() noexcept { session_.terminate_session(); }

  qor_sdk_telemetry::TelemetrySession& session() { return session_; }
  // Model-rate samples analysed so far, saturating.
  std::uint64_t processed_total() const { return processed_total_; }
  std::size_t expected_length() const { return expected_length_; }

 private:
  friend qor_common::Result<AnalyzerPair, ProcessorError> create_analyzer_pair(
      SharedModelStorage storage, RuntimeModel runtime);
  Analyzer(SharedModelStorage storage, qor_sdk_telemetry::TelemetrySession session)
      : storage_(std::move(storage)), session_(std::move(session)) {}

  // The one call into the network.
  model_interface::AnalysisOutput run_network(const model_interface::SpectrumValue* values,
                                              std::uint64_t count, std::uint64_t bins);

  // Declared first so that they go last: the runner reads the model's bytes, and the
  // session ends after the runner.
  SharedModelStorage storage_;
  qor_sdk_telemetry::TelemetrySession session_;
  std::optional<SnapshotReader> reader_;
  std::uint64_t fft_size_ = 0;
  std::uint64_t hop_size_ = 0;
  std::uint32_t model_rate_ = 0;
  std::optional<RuntimeModel> runtime_;
  model_interface::AnalysisModelInterface* runner_ = nullptr;  // inside runtime_
  std::shared_ptr<AnalyzerFlags> flags_;
  std::vector<model_interface::SpectrumValue> silence_;
  std::size_t expected_length_ = 0;
  std::uint64_t processed_total_ = 0;
  std::uint64_t minimum_frames_ = 0;
  std::uint64_t maximum_frames_ = 0;
  ScoreWeights weights_;
};

struct AnalyzerPair {
  Collector collector;
  Analyzer analyzer;
};

}  // namespace qor
