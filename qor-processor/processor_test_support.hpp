#pragma once
// Test helpers for the real-time processor: processors over writer models (the model
// storage keeps the mapped file alive), over test runners, and streams run block by
// block.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qor-common/fatal.hpp"
#include "qor-processor/model_storage.hpp"
#include "qor-processor/pipeline_test_support.hpp"
#include "qor-processor/realtime_processor.hpp"
#include "testing/support/model_files.hpp"
#include "testing/support/support.hpp"

namespace qor::test {

// The writer model (its command line) stored under a name of this binary's own.
inline SharedModelStorage writer_storage(const std::string& description,
                                         const std::string& file_name) {
  const std::string name = "processor_" + file_name;
  const auto bytes = testing_support::make_model(description, name);
  if (bytes.size() == 0) return nullptr;
  auto storage = ModelStorage::from_file((testing_support::model_dir() + "/" + name).c_str());
  if (!storage.ok()) return nullptr;
  return std::move(storage).value();
}

// The writer's DeepFilterNet made to pass every frame through (identity_dfn_model.py).
inline SharedModelStorage identity_dfn_storage() {
  static const SharedModelStorage storage = [] {
    const std::string path = testing_support::model_dir() + "/processor_identity_dfn.qormodel";
    if (testing_support::run_python("qor-processor/identity_dfn_model.py", {path}) != 0) {
      return SharedModelStorage();
    }
    auto s = ModelStorage::from_file(path.c_str());
    return s.ok() ? std::move(s).value() : SharedModelStorage();
  }();
  return storage;
}

inline qor_sdk_telemetry::OpenTelemetryConfig metrics(bool enabled) {
  qor_sdk_telemetry::OpenTelemetryConfig c;
  c.enabled = enabled;
  c.snr_speech_threshold = 1e-4f;
  return c;
}

// A processor the test expects to be created (metrics as `enabled` says).
inline RealtimeProcessor processor_for(SharedModelStorage storage, bool enabled = false) {
  QOR_CHECK(storage != nullptr, "test model missing");
  auto model = RuntimeModel::from_model(storage->model());
  if (!model.ok()) QOR_FATAL("test model refused: {}", model.error().message);
  auto p = RealtimeProcessor::create(
      std::move(model).value(),
      qor_sdk_telemetry::TelemetrySession::unattended(metrics(enabled)), storage);
  QOR_CHECK(p.ok(), "processor refused");
  return std::move(p).value();
}

inline RealtimeProcessor processor_for(RuntimeModel::Runner runner, bool enabled = false) {
  auto p = RealtimeProcessor::create(
      RuntimeModel(std::move(runner)),
      qor_sdk_telemetry::TelemetrySession::unattended(metrics(enabled)));
  QOR_CHECK(p.ok(), "processor refused");
  return std::move(p).value();
}

// Block lengths covering `total` samples: all `block` long, or seeded random lengths
// in 0 ..= block when variable.
inline std::vector<std::size_t> block_lengths(std::size_t total, std::size_t block, bool variable,
                                              std::uint64_t salt) {
  std::vector<std::size_t> lengths;
  std::mt19937_64 g(testing_support::test_seed() + salt);
  std::uniform_int_distribution<std::size_t> d(0, block);
  for (std::size_t at = 0; at < total;) {
    const std::size_t n = std::min(variable ? d(g) : block, total - at);
    lengths.push_back(n);
    at += n;
  }
  return lengths;
}

// Runs `x` through the processor in blocks of the given lengths; every call must succeed.
inline std::vector<float> run_stream(RealtimeProcessor& p, const std::vector<float>& x,
                                     const std::vector<std::size_t>& lengths) {
  std::vector<float> y(x);
  std::size_t at = 0;
  for (const std::size_t n : lengths) {
    auto r = p.process({y.data() + at, n});
    EXPECT_TRUE(r.ok()) << "block at " << at << " of " << n;
    at += n;
  }
  return y;
}

}  // namespace qor::test
