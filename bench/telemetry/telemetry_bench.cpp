// The cost of measuring one process call when a session task collects and exports on
// the telemetry thread meanwhile, relative to a session that nobody collects. A ratio
// near 1 shows that the audio thread never waits for the telemetry thread.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "qor-sdk-telemetry/telemetry_session.hpp"

namespace {

using qor_sdk_telemetry::OpenTelemetryConfig;
using qor_sdk_telemetry::OpenTelemetryData;
using qor_sdk_telemetry::TelemetrySession;
using qor_sdk_telemetry::TelemetryUpdater;

OpenTelemetryConfig every_millisecond() {
  OpenTelemetryConfig c;
  c.enabled = true;
  c.export_interval = {0, 1'000'000};
  c.snr_speech_threshold = 1e-4f;
  return c;
}

void measure(benchmark::State& state, TelemetrySession& session) {
  OpenTelemetryData fill;
  fill.process_calls = 1;
  fill.sample_rate = 48000;
  fill.frame_size = 480;
  for (auto _ : state) {
    TelemetryUpdater updater(session.publisher());
    if (OpenTelemetryData* d = updater.data()) *d = fill;
    updater.finish(session.publisher());
    benchmark::ClobberMemory();
  }
}

void BM_UpdaterPair_Uncollected(benchmark::State& state) {
  TelemetrySession session = TelemetrySession::unattended(every_millisecond());
  measure(state, session);
}
BENCHMARK(BM_UpdaterPair_Uncollected);

void BM_UpdaterPair_CollectedEveryMillisecond(benchmark::State& state) {
  // The exports go to a closed local port, so every collection also runs a failing
  // transfer on the telemetry thread.
  setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:9/v1/metrics", 1);
  auto made = TelemetrySession::create(every_millisecond(), "bench-model");
  if (!made.ok()) {
    state.SkipWithError("the telemetry executor did not start");
    return;
  }
  TelemetrySession session = std::move(made).value();
  measure(state, session);
  session.terminate_session();
}
BENCHMARK(BM_UpdaterPair_CollectedEveryMillisecond);

}  // namespace

BENCHMARK_MAIN();
