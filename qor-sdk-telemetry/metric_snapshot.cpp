/*
 * Folds one more call's measurements into a snapshot that is still waiting to be read.
 */
#include "qor-sdk-telemetry/metric_snapshot.hpp"

#include <algorithm>

namespace qor_sdk_telemetry {

OpenTelemetryData merge(const OpenTelemetryData& previous, const OpenTelemetryData& call) noexcept {
  // Starting from the newer call means a field not named below takes its value. A new counter must
  // therefore be added here, or the earlier calls' share is lost.
  OpenTelemetryData out = call;
  out.process_calls = previous.process_calls + call.process_calls;
  out.input_clipping_samples = previous.input_clipping_samples + call.input_clipping_samples;
  out.output_clipping_samples = previous.output_clipping_samples + call.output_clipping_samples;
  out.signal_power = previous.signal_power + call.signal_power;
  out.noise_power = previous.noise_power + call.noise_power;
  out.process_duration_sum_ns = previous.process_duration_sum_ns + call.process_duration_sum_ns;
  // Durations of 5 and then 3 give a maximum of 5 but a sum of 8.
  out.process_duration_max_ns =
      std::max(previous.process_duration_max_ns, call.process_duration_max_ns);
  out.realtime_violations = previous.realtime_violations + call.realtime_violations;
  return out;
}

}  // namespace qor_sdk_telemetry
