#pragma once
// The detector network: ERB features and the low-band spectrum of a few window frames
// feed the DeepFilterNet encoder, whose embedding feeds the VAD head.

#include <cstdint>

#include "morvex/arena/arena.hpp"
#include "morvex/custom_layers/dfn/encoder.hpp"
#include "morvex/custom_layers/dfn/erb_features.hpp"
#include "morvex/custom_layers/dfn_vad/vad_decoder.hpp"
#include "qor-common/result.hpp"
#include "qormodel/network.hpp"

namespace model_runner {

class DfnVadNetwork {
 public:
  // Builds the encoder, the VAD head and the ERB features over the record's tensors
  // (which must outlive the network) and checks that they chain for the record's window:
  // frames [slice_start, slice_end) with slice_end = W - La + K and slice_start =
  // slice_end - Kt must lie inside the W window frames, the ERB matrix must have the
  // encoder's bands, the low band must lie within the bins, and the VAD head must give
  // at least one probability for the encoder's one frame.
  static qor_common::Result<DfnVadNetwork> create(const qormodel::ModelNetwork::DfnVad& record);

  DfnVadNetwork(DfnVadNetwork&&) noexcept = default;

  // The speech probability of the window (2 x bins x frames values, bins() bins,
  // window_frames() frames), which is only read.
  // audio path: allocates nothing, takes no lock
  float forward(morvex::ArenaContext& context, const float* window);

  // Zeroes the encoder's recurrent state in place when it exists.
  // audio path: allocates nothing, takes no lock
  void reset() { encoder_.reset(); }

  std::uint64_t bins() const { return erb_features_.bins(); }
  std::uint64_t window_frames() const { return frames_; }
  std::uint64_t slice_start() const { return slice_start_; }
  std::uint64_t slice_end() const { return slice_end_; }
  float spectrum_scale() const { return spectrum_scale_; }

 private:
  DfnVadNetwork(dfn::Encoder encoder, dfn::VadDecoder vad_decoder, dfn::ErbFeatures erb_features)
      : encoder_(std::move(encoder)),
        vad_decoder_(std::move(vad_decoder)),
        erb_features_(erb_features) {}

  dfn::Encoder encoder_;
  dfn::VadDecoder vad_decoder_;
  dfn::ErbFeatures erb_features_;
  std::uint64_t df_bins_ = 0;
  std::uint64_t slice_start_ = 0;
  std::uint64_t slice_end_ = 0;
  float spectrum_scale_ = 1.0f;
  std::uint64_t frames_ = 0;  // W, the window's frames
};

}  // namespace model_runner
