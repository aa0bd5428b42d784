#pragma once
// An instance's metrics session until sessions export: the same surface a running
// session offers the instance (the publisher its process calls fill, terminate), with
// no task and no thread behind it. With metrics enabled it still opens the metric
// buffer, so process calls publish exactly what they would publish to a running
// session; the reading side stays here, where nothing collects it.

#include <optional>
#include <string>
#include <string_view>

#include "qor-sdk-telemetry/otel_config.hpp"
#include "qor-sdk-telemetry/telemetry_updater.hpp"
#include "qor-sdk-telemetry/triple_buffer.hpp"

namespace qor {

class InertSession {
 public:
  // Allocates (the metric buffer when metrics are on); never fails.
  InertSession(const qor_sdk_telemetry::OpenTelemetryConfig& config, std::string_view model_id);
  InertSession(InertSession&&) noexcept = default;
  InertSession& operator=(InertSession&&) noexcept = default;

  // What the process calls publish through; null when metrics are off.
  qor_sdk_telemetry::MetricPublisher* publisher() noexcept {
    return publisher_ ? &*publisher_ : nullptr;
  }
  // Ends the session; nothing to end or wait for here. Idempotent.
  void terminate() noexcept {}

  const qor_sdk_telemetry::OpenTelemetryConfig& config() const { return config_; }
  const std::string& model_id() const { return model_id_; }
  // The snapshots' reading side, when metrics are on.
  triple_buffer::Reader<qor_sdk_telemetry::OpenTelemetryData>* metric_reader() noexcept {
    return reader_ ? &*reader_ : nullptr;
  }

 private:
  qor_sdk_telemetry::OpenTelemetryConfig config_;
  std::string model_id_;
  std::optional<qor_sdk_telemetry::MetricPublisher> publisher_;
  std::optional<triple_buffer::Reader<qor_sdk_telemetry::OpenTelemetryData>> reader_;
};

}  // namespace qor
