/*
 * Derives bin counts from a model's STFT metadata and value counts for rolling windows. Sizes that
 * a model file can get wrong come back as errors, while a missing STFT on a non-bypass model ends
 * the process.
 */
#include "model-runner/runner_support.hpp"

#include <limits>

namespace model_runner {

// An fft_size of 32 gives 17 bins.
std::uint64_t metadata_bins(const qormodel::ModelMetadata& metadata) {
  if (metadata.kind() == qormodel::ModelMetadata::Kind::Bypass) return BYPASS_BINS;
  const qormodel::StftConfig* stft = metadata.stft();
  QOR_CHECK(stft != nullptr, "metadata without STFT geometry");
  return stft->fft_size / 2 + 1;
}

qor_common::Result<std::uint64_t> checked_metadata_bins(const qormodel::ModelMetadata& metadata,
                                                        const char* runner) {
  // Metadata without an STFT skips the check and relies on metadata_bins.
  if (const qormodel::StftConfig* stft = metadata.stft()) {
    auto sizes = qormodel::check_stft_sizes(*stft);
    if (!sizes.ok()) return qor_common::fail("{}: {}", runner, sizes.error().message);
  }
  return metadata_bins(metadata);
}

qor_common::Result<std::uint64_t> complex_window_floats(std::uint64_t bins, std::uint64_t frames,
                                                        const char* network) {
  if (frames == 0) return qor_common::fail("{}: a rolling window of 0 frames", network);
  constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 2;
  // Dividing keeps the test itself from overflowing; frames is nonzero here. Passing it means 2 x
  // bins x frames fits.
  if (bins == 0 || bins > limit / frames) {
    return qor_common::fail("{}: a window of {} bins x {} frames is too large", network, bins,
                            frames);
  }
  return 2 * bins * frames;
}

}  // namespace model_runner
