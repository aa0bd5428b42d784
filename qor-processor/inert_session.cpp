/*
 * Copies the configuration and model id, and opens the metric channel only when metrics are
 * enabled, keeping both its publisher and its reader.
 */
#include "qor-processor/inert_session.hpp"

namespace qor {

InertSession::InertSession(const qor_sdk_telemetry::OpenTelemetryConfig& config,
                           std::string_view model_id)
    : config_(config), model_id_(model_id) {
  if (!config.enabled) return;
  auto channel = qor_sdk_telemetry::MetricPublisher::with_metrics(config.snr_speech_threshold);
  publisher_.emplace(std::move(channel.publisher));
  reader_.emplace(std::move(channel.reader));
}

}  // namespace qor
