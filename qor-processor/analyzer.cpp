/*
 * Turns the newest spectrum window into seven scores, and builds the two halves that share the
 * work. The collector publishes frames through a ring whose reader the analyzer holds. They also
 * share one reset flag: request_reset sets it, analyze only looks at it, and the collector's next
 * buffer call clears it. analyze picks its input, checks its shape, counts the samples, runs the
 * network and hands the raw outputs to combine_scores. It updates its running total without a
 * lock, so two analyze calls on one analyzer must not overlap.
 */
#include "qor-processor/analyzer.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "qor-sdk-telemetry/otel_config.hpp"
#include "qor-sdk-telemetry/telemetry_session.hpp"
#include "qor-sdk-telemetry/telemetry_updater.hpp"

namespace qor {
namespace {

using qormodel::ModelMetadata;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // max - b cannot wrap, whereas testing a + b > max would wrap before the comparison.
  return a > max - b ? max : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The b != 0 test guards the division; with b = 0 the product is simply 0.
  return b != 0 && a > max / b ? max : a * b;
}

// The larger of a and b; when one is not a number, the other.
float larger_number(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

}  // namespace

AnalysisScores combine_scores(const model_interface::AnalysisOutput& output,
                              const ScoreWeights& w) {
  const auto& o = output.outputs;
  AnalysisScores s;
  const float first = o[2] * w.w0;
  const float second = o[0] * w.w1;
  const float third = o[1] * w.w2;
  // The grouping is part of the result, since float addition rounds at each step. With o2 = 2, o0
  // = 0.5, o1 = 0.25 and weights 0.5, 0.25, 0.25 the sum is (1 + 0.125) + 0.0625 = 1.1875.
  s.risk_score = (first + second) + third;
  s.speaker_reverb = o[3];
  s.speaker_loudness = o[4];
  s.interfering_speech = larger_number(o[6], o[7]);
  s.noise = o[5];
  s.codec_degradation = o[8];
  s.packet_loss = o[9];
  return s;
}

void Analyzer::request_reset() noexcept {
  // Several requests before the collector's next buffer call merge into one, because the flag
  // holds no count.
  flags_->reset_requested.store(true, std::memory_order_release);
}

model_interface::AnalysisOutput Analyzer::run_network(const model_interface::SpectrumValue* values,
                                                      std::uint64_t count,
                                                      std::uint64_t /*bins*/) {
  // The runner knows its bin count; the caller has checked that `count` is a whole
  // number of such frames.
  return runner_->process(values, count);
}

qor_common::Result<AnalysisScores, ProcessorError> Analyzer::analyze() {
  qor_sdk_telemetry::TelemetryUpdater updater(session_.publisher());

  // A reset the collector has not served yet: its ring still holds the old frames.
  const model_interface::SpectrumValue* input = silence_.data();
  std::size_t length = silence_.size();
  // Only a load: clearing the flag here would hide the request from the collector, and old frames
  // would come back.
  if (!flags_->reset_requested.load(std::memory_order_acquire)) {
    const Snapshot<model_interface::SpectrumValue>* snapshot = reader_->read_latest();
    if (snapshot == nullptr) return qor_common::unexpected(ProcessorError::Internal);
    // The whole buffer, whatever its count: frames not produced yet enter as zeros.
    input = snapshot->values.data();
    length = snapshot->values.size();
  }

  const std::uint64_t bins = fft_size_ / 2 + 1;
  // bins is at least 1, so the modulo cannot divide by zero. FFT size 32 gives 17 bins, and a
  // length of 68 is then 4 frames.
  if (length != expected_length_ || model_rate_ == 0 || hop_size_ == 0 || length % bins != 0) {
    return qor_common::unexpected(ProcessorError::Internal);
  }
  const std::uint64_t frames = length / bins;
  if (frames < minimum_frames_ || frames > maximum_frames_) {
    return qor_common::unexpected(ProcessorError::Internal);
  }
  // Counted only once the checks have passed. Each analysis adds its whole window, silence and
  // already analysed frames included: 4 frames of hop 16 add 64.
  processed_total_ = saturating_add(processed_total_, saturating_mul(frames, hop_size_));

  const model_interface::AnalysisOutput output = run_network(input, length, bins);

  if (qor_sdk_telemetry::OpenTelemetryData* data = updater.data()) {
    // The total can reach the 64-bit maximum, so multiplying by 1000 needs the wider type. 64
    // samples at 16000 Hz give 4 ms.
    const unsigned __int128 ms = static_cast<unsigned __int128>(processed_total_) * 1000 / model_rate_;
    data->processed_ms = static_cast<std::uint64_t>(ms);
  }
  updater.finish(session_.publisher());
  return combine_scores(output, weights_);
}

qor_common::Result<AnalyzerPair, ProcessorError> create_analyzer_pair(SharedModelStorage storage,
                                                                      RuntimeModel runtime) {
  const auto refuse = qor_common::unexpected(ProcessorError::ModelTypeUnsupported);
  // Opened before the kind is known, and ended again with everything else on a refusal.
  auto session = qor_sdk_telemetry::TelemetrySession::create(
      qor_sdk_telemetry::OpenTelemetryConfig::analyzer(), runtime.info().id());
  if (!session.ok()) return qor_common::unexpected(ProcessorError::Internal);
  model_interface::AnalysisModelInterface* runner = runtime.analysis();
  if (runner == nullptr) return refuse;
  const ModelMetadata& metadata = runner->metadata();
  const auto* analysis = metadata.get_if<ModelMetadata::Analysis>();
  if (analysis == nullptr) return refuse;

  auto pipeline = ModelPipeline::new_inner(metadata, true, analysis->window_frames);
  if (!pipeline.ok()) return refuse;
  Ring<model_interface::SpectrumValue>* ring = pipeline->spectrum_ring();
  if (ring == nullptr) return refuse;
  // The reader is taken while the pipeline is still here; further down the pipeline moves into the
  // collector.
  auto reader = ring->take_reader();
  if (!reader) return refuse;

  auto flags = std::make_shared<AnalyzerFlags>();
  Analyzer analyzer(std::move(storage), std::move(session).value());
  analyzer.reader_.emplace(std::move(*reader));
  analyzer.fft_size_ = analysis->stft.fft_size;
  analyzer.hop_size_ = analysis->stft.hop_size;
  analyzer.model_rate_ = analysis->stft.sample_rate;
  analyzer.flags_ = flags;
  // The pipeline bounded its ring of these frames, so this product is small.
  analyzer.expected_length_ = analysis->window_frames * (analysis->stft.fft_size / 2 + 1);
  try {
    // Silence has exactly the expected length, so it passes the same length check in analyze as a
    // real snapshot.
    analyzer.silence_.assign(analyzer.expected_length_, model_interface::SpectrumValue{});
  } catch (const std::bad_alloc&) {
    return refuse;
  }
  analyzer.minimum_frames_ = analysis->minimum_frames;
  analyzer.maximum_frames_ = analysis->window_frames;
  // The metadata numbers its weights from 1 and ScoreWeights from 0, so w1 lands in w0.
  analyzer.weights_ = {analysis->postprocessing.w1, analysis->postprocessing.w2,
                       analysis->postprocessing.w3};
  analyzer.runner_ = runner;
  // The runner pointer and the metadata behind analysis are still used after this move, so the
  // runner must keep its address when its RuntimeModel moves.
  analyzer.runtime_.emplace(std::move(runtime));

  Collector collector(std::move(pipeline).value(), std::move(flags),
                      analysis->stft.sample_rate, analysis->stft.hop_size);
  return AnalyzerPair{std::move(collector), std::move(analyzer)};
}

}  // namespace qor
