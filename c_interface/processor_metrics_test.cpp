// A processor with metrics on exports through its session to a loopback collector.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "c_interface/c_test_support.hpp"
#include "c_interface/qor_sdk.h"
#include "qor-common/sdk_wrapper.hpp"
#include "qor-sdk-telemetry/http/testing/loopback.hpp"
#include "qor-sdk-telemetry/otlp_test_support.hpp"
#include "qor-sdk-telemetry/telemetry_executor.hpp"
#include "testing/support/scoped_env.hpp"

namespace c_interface {
namespace {

using namespace std::chrono_literals;
using qor_sdk_telemetry::test_support::metric_values;

// Checks that a processor's metrics reach a collector running inside the test. The environment
// points the exporter at a loopback server, a processor is created with metrics on and fed a few
// blocks, and its session is then ended, once explicitly and once by destroying the handle. The
// server's recorded requests are read straight afterwards, without waiting, so both tests rely on
// the final export being complete when the ending call returns.
TEST(ProcessorMetrics, TerminationExportsWhatTheProcessCallsMeasured) {
  qor_http::testing::LoopbackServer server("http");
  testing_support::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
                                      server.url("/v1/metrics").c_str());
  // A proxy setting on the machine could send the export somewhere other than the loopback server.
  testing_support::ScopedEnv no_proxy("http_proxy", nullptr);
  WriterFile f = writer_file("bypass --id c-metrics-model", "metrics_bypass.qormodel");
  ModelPtr model = load_buffer(f.bytes);
  ASSERT_NE(model, nullptr);
  // The wrapper part is looked up because the recorded wrapper id is shared by the whole process,
  // so another test may have set it first.
  const std::string sdk_version =
      std::string("0.23.0-") +
      std::string(qor_common::sdk_wrapper_text(qor_common::sdk_wrapper_id().get()));

  // 3'600'000 ms is one hour, so no periodic export falls due during the test and the data has to
  // come from ending the session.
  const QorOtelConfig config{1, "c-room", 3'600'000};
  QorProcessorHandle* raw = nullptr;
  ASSERT_EQ(qor_processor_create(&raw, model.get(), &config), QorErrorCode::Success);
  ProcessorPtr processor(raw);
  ASSERT_EQ(qor_processor_initialize(processor.get(), 48000, 480, false), QorErrorCode::Success);
  std::vector<float> quiet(480, 0.25f);
  // Only this full-scale block counts as clipping: one block of 480 samples gives the 480 expected
  // below, and the four quiet ones add none.
  std::vector<float> full(480, 1.0f);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(qor_processor_process(processor.get(), quiet.data(), 480), QorErrorCode::Success);
  ASSERT_EQ(qor_processor_process(processor.get(), full.data(), 480), QorErrorCode::Success);
  // Also at full scale, so counting the refused block would raise the clipping total from 480 to
  // 580.
  std::vector<float> wrong(100, 1.0f);
  EXPECT_EQ(qor_processor_process(processor.get(), wrong.data(), 100),
            QorErrorCode::AudioConfigMismatch);

  EXPECT_EQ(qor_processor_terminate_session(processor.get()), QorErrorCode::Success);
  auto& executor = *qor_sdk_telemetry::SharedTelemetryExecutor::global().value();
  EXPECT_EQ(executor.running_tasks()->load(), 0u) << "termination waited for the final export";
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 1u);
  // More than one request is allowed, and the last one carries the final totals.
  const auto last = metric_values(requests.back().body);
  EXPECT_EQ(last.at("audio.sample_rate"), "48000");
  EXPECT_EQ(last.at("audio.frame_size"), "480");
  EXPECT_EQ(last.at("processor.vad_created"), "0");
  // Five accepted calls; the refused block counts nothing.
  EXPECT_EQ(last.at("experimental.audio.input_clipping_samples"), "480");
  EXPECT_EQ(last.at("attributes of audio.sample_rate"),
            "session.id=c-room;sdk.version=" + sdk_version + ";model.id=c-metrics-model;");

  // Ending again and destroying send nothing more; processing goes on.
  EXPECT_EQ(qor_processor_terminate_session(processor.get()), QorErrorCode::Success);
  EXPECT_EQ(qor_processor_process(processor.get(), quiet.data(), 480), QorErrorCode::Success);
  processor.reset();
  // Waits for one request more than were already seen; none may arrive within 300 ms.
  EXPECT_FALSE(server.wait_for_requests(requests.size() + 1, 300ms));
}

// Destroying a processor whose session was never ended ends it: the final export is
// made before destroy returns.
TEST(ProcessorMetrics, DestroyEndsTheSession) {
  qor_http::testing::LoopbackServer server("http");
  testing_support::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
                                      server.url("/v1/metrics").c_str());
  WriterFile f = writer_file("bypass", "metrics_destroy.qormodel");
  ModelPtr model = load_buffer(f.bytes);
  ASSERT_NE(model, nullptr);
  // A null session id must be reported as "unknown", and the interval of 0 keeps the 60 s period.
  const QorOtelConfig config{1, nullptr, 0};
  QorProcessorHandle* raw = nullptr;
  ASSERT_EQ(qor_processor_create(&raw, model.get(), &config), QorErrorCode::Success);
  ASSERT_EQ(qor_processor_initialize(raw, 16000, 160, false), QorErrorCode::Success);
  std::vector<float> block(160, 0.1f);
  ASSERT_EQ(qor_processor_process(raw, block.data(), 160), QorErrorCode::Success);
  // The raw handle has no owning pointer because this call is what the test measures; an owner
  // would destroy it a second time.
  qor_processor_destroy(raw);
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_NE(metric_values(requests.back().body)
                .at("attributes of usage.processed")
                .find("session.id=unknown;"),
            std::string::npos);
}

}  // namespace
}  // namespace c_interface
