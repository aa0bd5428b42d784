/*
 * Forwards the collector and analyzer calls to the C core through owned handles and turns its
 * error codes into Status or Result. analyzer_pair creates both halves in one core call, and each
 * then owns its own handle.
 */
#include "qor-sdk/analyzer.hpp"

#include "qor-sdk/shared_steps.hpp"

namespace qor_sdk {

Status Collector::initialize(std::uint32_t sample_rate, std::size_t block_size,
                             bool variable_block_size) {
  return detail::record_initialize(
      qor_collector_initialize(handle_.get(), sample_rate, block_size, variable_block_size),
      initialized_);
}

Status Collector::buffer(std::span<const float> samples) {
  if (!initialized_) return detail::not_initialized();
  // An empty span may have a null data pointer; this gives samples_or an address to use instead,
  // while the size passed stays 0.
  const float spare = 0.0f;
  return handle_error(
      qor_collector_buffer(handle_.get(), samples_or(samples.data(), &spare), samples.size()));
}

Status Analyzer::reset() {
  return handle_error(qor_analyzer_reset(handle_.get()));
}

Status Analyzer::terminate_session() {
  return handle_error(qor_analyzer_terminate_session(handle_.get()));
}

Result<AnalysisResult> Analyzer::analyze_buffered() {
  QorAnalysisResult scores{};
  // Returns early on an error, so scores is converted only after the core reported success.
  QOR_TRY(handle_error(qor_analyzer_analyze_buffered(handle_.get(), &scores)));
  return AnalysisResult::from(scores);
}

Result<std::pair<Collector, Analyzer>> analyzer_pair(const Model& model) {
  qor_set_sdk_wrapper_id(detail::CLIENT_WRAPPER_ID);
  QorCollectorHandle* collector = nullptr;
  QorAnalyzerHandle* analyzer = nullptr;
  const QorErrorCode code = qor_analyzer_pair_create(&collector, &analyzer, model.handle());
  if (code != QorErrorCode::Success) return qor_common::unexpected(QorError::from(code));
  // Take both before checking, so that neither leaks when the other is the null one.
  CollectorPtr collector_ptr(collector);
  AnalyzerPtr analyzer_ptr(analyzer);
  expect_handle(collector, NULL_COLLECTOR_FAULT);
  expect_handle(analyzer, NULL_ANALYZER_FAULT);
  // The constructors are private, so the halves are built here, under friendship, and moved into
  // the pair.
  return std::pair<Collector, Analyzer>(Collector(std::move(collector_ptr)),
                                        Analyzer(std::move(analyzer_ptr)));
}

}  // namespace qor_sdk
