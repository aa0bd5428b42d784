// The collector and analyzer functions: the pair made from one analysis model, the
// collector's audio-thread buffering and the analyses on any other thread.

#include <memory>
#include <span>

#include "c_interface/analyzer_handles.hpp"
#include "c_interface/error_codes.hpp"
#include "c_interface/guard.hpp"
#include "c_interface/model_handle.hpp"

namespace c_interface {

// Both out pointers are dereferenced without a null test, so a caller has to pass valid ones;
// qor_analyzer_pair_create checks them before it gets here.
QorErrorCode make_analyzer_pair(QorCollectorHandle** collector_out,
                                QorAnalyzerHandle** analyzer_out,
                                qor::SharedModelStorage storage, qor::RuntimeModel runtime) {
  auto pair = qor::create_analyzer_pair(std::move(storage), std::move(runtime));
  if (!pair.ok()) return to_error_code(pair.error());
  // Each half moves into a heap record of its own, which is what lets a caller destroy the two
  // handles separately and in either order.
  auto collector = std::make_unique<QorCollectorHandle>(
      QorCollectorHandle{std::move(pair.value().collector)});
  // Both allocations come before either release. If this one throws, the unique_ptr above frees
  // the collector record and neither out pointer has been written.
  auto analyzer =
      std::make_unique<QorAnalyzerHandle>(QorAnalyzerHandle{std::move(pair.value().analyzer)});
  *collector_out = collector.release();
  *analyzer_out = analyzer.release();
  return QorErrorCode::Success;
}

}  // namespace c_interface

namespace {

using c_interface::code_of;
using c_interface::guarded;

}  // namespace

extern "C" {

QorErrorCode qor_analyzer_pair_create(QorCollectorHandle** collector_out,
                                      QorAnalyzerHandle** analyzer_out,
                                      const QorModelHandle* model) noexcept {
  return guarded(__func__, [&] {
    if (collector_out == nullptr || analyzer_out == nullptr || model == nullptr) {
      return QorErrorCode::NullPointer;
    }
    // The pair gets its own copy of the storage holder, so the caller may destroy the model handle
    // afterwards. It is moved on only after from_model has read the model through it.
    qor::SharedModelStorage storage = model->storage;
    auto runtime = qor::RuntimeModel::from_model(storage->model());
    // Whatever the reason from_model fails, the caller sees this one code; an error from
    // create_analyzer_pair is mapped by to_error_code instead.
    if (!runtime.ok()) return QorErrorCode::ModelTypeUnsupported;
    return c_interface::make_analyzer_pair(collector_out, analyzer_out, std::move(storage),
                                           std::move(runtime).value());
  });
}

QorErrorCode qor_collector_initialize(QorCollectorHandle* collector, uint32_t sample_rate,
                                      size_t num_frames, bool allow_variable_frames) noexcept {
  return guarded(__func__, [&] {
    if (collector == nullptr) return QorErrorCode::NullPointer;
    return code_of(collector->collector.initialize(sample_rate, num_frames, allow_variable_frames));
  });
}

QorErrorCode qor_collector_buffer(QorCollectorHandle* collector, const float* audio,
                                  size_t num_frames) noexcept {
  return guarded(__func__, [&] {
    // Null audio is refused even when num_frames is 0. An empty block with a valid pointer goes on
    // to the collector, which accepts it under variable frames.
    if (collector == nullptr || audio == nullptr) return QorErrorCode::NullPointer;
    return code_of(collector->collector.buffer(std::span<const float>(audio, num_frames)));
  });
}

QorErrorCode qor_analyzer_analyze_buffered(QorAnalyzerHandle* analyzer,
                                           QorAnalysisResult* out) noexcept {
  return guarded(__func__, [&] {
    if (analyzer == nullptr || out == nullptr) return QorErrorCode::NullPointer;
    auto scores = analyzer->analyzer.analyze();
    // Returning before the assignment leaves the caller's earlier result in *out untouched on
    // failure.
    if (!scores.ok()) return c_interface::to_error_code(scores.error());
    // The initialiser below is positional: its order has to follow the fields of
    // QorAnalysisResult, and two swapped scores would still compile.
    const qor::AnalysisScores& s = scores.value();
    *out = QorAnalysisResult{s.risk_score,         s.speaker_reverb, s.speaker_loudness,
                             s.interfering_speech, s.noise,          s.codec_degradation,
                             s.packet_loss};
    return QorErrorCode::Success;
  });
}

QorErrorCode qor_analyzer_reset(QorAnalyzerHandle* analyzer) noexcept {
  return guarded(__func__, [&] {
    if (analyzer == nullptr) return QorErrorCode::NullPointer;
    analyzer->analyzer.request_reset();
    return QorErrorCode::Success;
  });
}

QorErrorCode qor_analyzer_terminate_session(QorAnalyzerHandle* analyzer) noexcept {
  return guarded(__func__, [&] {
    if (analyzer == nullptr) return QorErrorCode::NullPointer;
    analyzer->analyzer.terminate_session();
    return QorErrorCode::Success;
  });
}

void qor_collector_destroy(QorCollectorHandle* collector) noexcept {
  // Deleting a null pointer does nothing, so no test is needed.
  guarded(__func__, [&] { delete collector; });
}

void qor_analyzer_destroy(QorAnalyzerHandle* analyzer) noexcept {
  guarded(__func__, [&] {
    // The session is ended through the pointer, hence the null test that qor_collector_destroy can
    // do without. A session the caller has already terminated is simply terminated again.
    if (analyzer != nullptr) analyzer->analyzer.terminate_session();
    delete analyzer;
  });
}

}  // extern "C"
