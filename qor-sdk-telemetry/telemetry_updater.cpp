#include "qor-sdk-telemetry/telemetry_updater.hpp"

namespace qor_sdk_telemetry {

MetricPublisher::Channel MetricPublisher::with_metrics(float snr_speech_threshold) {
  auto buffer = triple_buffer::make(OpenTelemetryData{}, OpenTelemetryData{}, OpenTelemetryData{});
  MetricPublisher publisher;
  publisher.metric_writer.emplace(std::move(buffer.writer));
  publisher.snr_speech_threshold = snr_speech_threshold;
  return Channel{std::move(publisher), std::move(buffer.reader)};
}

namespace detail {

bool exceeds_realtime_budget(std::uint64_t frame_size, std::uint64_t sample_rate,
                             std::uint64_t elapsed_ns) noexcept {
  if (sample_rate == 0) return false;
  // The budget frame_size x 10^9 / sample_rate ns, truncated; the product is formed in
  // 128 bits so that a huge block size cannot wrap it into a small budget.
  const unsigned __int128 budget =
      static_cast<unsigned __int128>(frame_size) * 1'000'000'000u / sample_rate;
  return budget < elapsed_ns;
}

void publish_call(MetricPublisher& session, OpenTelemetryData data,
                  std::uint64_t elapsed_ns) noexcept {
  data.process_duration_sum_ns = elapsed_ns;
  data.process_duration_max_ns = elapsed_ns;
  // The budget is the configured block's, also when the call passed a shorter block.
  if (exceeds_realtime_budget(data.frame_size, data.sample_rate, elapsed_ns)) {
    data.realtime_violations = 1;
  }
  OpenTelemetryData published;
  session.metric_writer->publish_with([&](bool unread) {
    published = unread ? merge(session.last_published, data) : data;
    return published;
  });
  session.last_published = published;
}

}  // namespace detail
}  // namespace qor_sdk_telemetry
