#pragma once
// Writer models for the runner tests, decoded in place.

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qormodel/model.hpp"
#include "testing/support/alloc_counter.hpp"
#include "testing/support/model_files.hpp"

namespace model_runner {

// The file and its decoded model; the buffer outlives the model.
struct LoadedModel {
  testing_support::AlignedBuffer bytes;
  qormodel::Model model;
};

// Decodes the image; fails the test and returns nullptr when it does not decode.
inline std::unique_ptr<LoadedModel> decode_model(testing_support::AlignedBuffer bytes) {
  auto loaded = std::make_unique<LoadedModel>();
  loaded->bytes = std::move(bytes);
  auto decoded = qormodel::Model::from_slice(loaded->bytes.data(), loaded->bytes.size());
  if (!decoded.ok()) {
    ADD_FAILURE() << "writer model does not decode: " << decoded.error().describe();
    return nullptr;
  }
  loaded->model = std::move(decoded.value());
  return loaded;
}

// A model from the writer's command line ("dfn vad=True seed=3 --metadata enhancement").
inline std::unique_ptr<LoadedModel> load_writer_model(const std::string& description,
                                                      const std::string& file_name) {
  // Other test binaries write into the same directory at the same time.
  return decode_model(testing_support::make_model(description, "runner_" + file_name));
}

using Frames = std::vector<std::vector<std::complex<float>>>;

// n seeded random spectrum frames of `bins` bins, with a few silent frames in the middle.
inline Frames random_frames(std::uint64_t n, std::uint64_t bins, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> d(0.0f, 4.0f);
  Frames frames(n, std::vector<std::complex<float>>(bins));
  for (std::uint64_t t = 0; t < n; ++t) {
    const bool silent = t >= n / 3 && t < n / 3 + 4;
    for (auto& v : frames[t])
      v = silent ? std::complex<float>{} : std::complex<float>{d(rng), d(rng)};
  }
  return frames;
}

// Heap allocations made by `calls` process calls cycling through copies of `frames`, with
// a reset after every 1000th call.
template <class Runner>
std::uint64_t allocations_over(Runner& runner, Frames frames, int calls) {
  testing_support::AllocationCounter allocations;
  for (int n = 0; n < calls; ++n) {
    auto& f = frames[n % frames.size()];
    (void)runner.process(f.data(), f.size());
    if (n % 1000 == 999) runner.reset();
  }
  return allocations.count();
}

// What the reference computed for one run: the model file it wrote (decoded) and its
// output arrays.
struct ReferenceRun {
  std::unique_ptr<LoadedModel> model;
  std::string dir;
};

// Runs `<script> <command> <dir> <options> -- <writer description>` (runner_ref.py unless
// another reference script is named) on the frames (saved as DIR/frames.npy [n, bins, 2])
// and decodes the model it wrote. `extra` arrays are saved beside the frames first.
struct NamedArray {
  std::string file;
  std::vector<std::size_t> shape;
  std::vector<float> values;
};
inline ReferenceRun run_reference(const std::string& command, const std::string& name,
                                  const Frames& frames, const std::vector<std::string>& options,
                                  const std::string& writer_description,
                                  const std::vector<NamedArray>& extra = {},
                                  const std::string& script = "testing/reference/runner_ref.py") {
  ReferenceRun run;
  run.dir = testing_support::fresh_dir("runner_" + name);
  for (const auto& a : extra)
    testing_support::save_npy(run.dir + "/" + a.file, a.shape, a.values.data());
  std::vector<float> flat;
  for (const auto& f : frames) {
    for (const auto& v : f) {
      flat.push_back(v.real());
      flat.push_back(v.imag());
    }
  }
  const std::size_t bins = frames.empty() ? 0 : frames[0].size();
  testing_support::save_npy(run.dir + "/frames.npy", {frames.size(), bins, 2}, flat.data());
  std::vector<std::string> args{command, run.dir};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  std::istringstream words(writer_description);
  for (std::string w; words >> w;) args.push_back(w);
  const int status = testing_support::run_python(script, args);
  if (status != 0) {
    ADD_FAILURE() << script << " " << command << " failed with status " << status;
    return run;
  }
  run.model = decode_model(testing_support::read_file_aligned(run.dir + "/model.qormodel"));
  return run;
}

}  // namespace model_runner
