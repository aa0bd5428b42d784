#pragma once
// Failures of the metrics machinery that callers see. Everything else in telemetry is
// dropped silently.

namespace qor_sdk_telemetry {

enum class TelemetryError {
  ExecutorStart,  // the telemetry thread or its runtime could not be started
};

}  // namespace qor_sdk_telemetry
