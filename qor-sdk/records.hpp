#pragma once
// The client library's records: per-object metrics options and the scores of one
// analysis.

#include <cstdint>
#include <optional>
#include <string>

#include "c_interface/qor_sdk.h"

namespace qor_sdk {

struct OtelConfig {
  bool enable = false;
  std::optional<std::string> session_id;
  std::uint32_t export_interval_ms = 0;  // 0 keeps the default
};

struct AnalysisResult {
  float risk_score = 0.0f;
  float speaker_reverb = 0.0f;
  float speaker_loudness = 0.0f;
  float interfering_speech = 0.0f;
  float noise = 0.0f;
  float codec_degradation = 0.0f;
  float packet_loss = 0.0f;

  static AnalysisResult from(const QorAnalysisResult& r) {
    return {r.risk_score, r.speaker_reverb,    r.speaker_loudness, r.interfering_speech,
            r.noise,      r.codec_degradation, r.packet_loss};
  }
  friend bool operator==(const AnalysisResult&, const AnalysisResult&) = default;
};

}  // namespace qor_sdk
