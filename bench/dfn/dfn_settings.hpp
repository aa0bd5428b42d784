#pragma once
// The benchmark-size DeepFilterNet, as the model writer's settings: shared by the network
// benchmark and the whole-processor benchmark so both time the same network.

#include <string>

namespace bench {

inline constexpr const char* kDfnSettings =
    "seed=1 fft_size=960 hop_size=480 erb_bands=32 df_bins=96 filter_order=5 "
    "filter_lookahead=2 conv_lookahead=2 input_kernel=(3,3) conv_kernel=(1,3) "
    "conv_channels=64 separable=True hidden_size=256 linear_groups=8 encoder_gru_layers=1 "
    "erb_gru_layers=2 df_gru_layers=2";

// The settings as shell words, each quoted.
inline std::string quoted_dfn_settings() {
  std::string out, word;
  for (const char* p = kDfnSettings;; ++p) {
    if (*p == ' ' || *p == 0) {
      if (!word.empty()) out += " '" + word + "'";
      word.clear();
      if (*p == 0) break;
    } else {
      word += *p;
    }
  }
  return out;
}

}  // namespace bench
