#pragma once
// qor_sdk::Collector and qor_sdk::Analyzer: the two halves of speech-quality analysis,
// made together from one analysis model by analyzer_pair.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "qor-sdk/error.hpp"
#include "qor-sdk/handles.hpp"
#include "qor-sdk/model.hpp"
#include "qor-sdk/records.hpp"

namespace qor_sdk {

class Collector;
class Analyzer;

// Sets the client library's wrapper id and makes the pair from an analysis model.
Result<std::pair<Collector, Analyzer>> analyzer_pair(const Model& model);

class Collector {
 public:
  // Sets the initialised flag on success only.
  Status initialize(std::uint32_t sample_rate, std::size_t block_size, bool variable_block_size);
  // Appends one block. Before a successful initialize: NotInitialized, and the core is
  // not called.
  Status buffer(std::span<const float> samples);

  bool initialized() const { return initialized_; }
  QorCollectorHandle* handle() const { return handle_.get(); }

 private:
  friend Result<std::pair<Collector, Analyzer>> analyzer_pair(const Model&);
  explicit Collector(CollectorPtr handle) : handle_(std::move(handle)) {}

  CollectorPtr handle_;
  bool initialized_ = false;
};

class Analyzer {
 public:
  // Asks the collector to forget its frames; any thread.
  Status reset();
  Status terminate_session();
  // Analyses the newest frames the collector has published.
  Result<AnalysisResult> analyze_buffered();

  QorAnalyzerHandle* handle() const { return handle_.get(); }

 private:
  friend Result<std::pair<Collector, Analyzer>> analyzer_pair(const Model&);
  explicit Analyzer(AnalyzerPtr handle) : handle_(std::move(handle)) {}

  AnalyzerPtr handle_;
};

}  // namespace qor_sdk
