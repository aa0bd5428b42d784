#pragma once
// Sizes the runners take from a model, checked as they are taken: the model is outside
// input, so nothing built from it may stop the process later.

#include <cstdint>

#include "model-runner/model_storage.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace model_runner {

// Bins of the bypass kind's fixed geometry (FFT size 960).
inline constexpr std::uint64_t BYPASS_BINS = 960 / 2 + 1;

// fft_size / 2 + 1 of the metadata's STFT, 481 for the bypass kind.
std::uint64_t metadata_bins(const qormodel::ModelMetadata& metadata);

// metadata_bins after the metadata's STFT sizes passed qormodel::check_stft_sizes; the
// error names the runner.
qor_common::Result<std::uint64_t> checked_metadata_bins(const qormodel::ModelMetadata& metadata,
                                                        const char* runner);

// 2 x bins x frames, the values of a complex rolling window, or an error when it
// overflows or a non-bypass network has no frames.
qor_common::Result<std::uint64_t> complex_window_floats(std::uint64_t bins, std::uint64_t frames,
                                                        const char* network);

}  // namespace model_runner
