/*
 * Turns a block of spectrum frames into a voiceprint scaled to unit length. Creation checks the
 * metadata and network, tries the memory plan with a throwaway network, and only then builds the
 * one it keeps. Each call rearranges the frames into the planar layout the network reads, runs it
 * once, copies the result out of the arena tensor and normalizes the copy.
 */
#include "model-runner/enrollment_runner.hpp"

#include <cmath>

#include "model-runner/memory_probe.hpp"
#include "model-runner/runner_support.hpp"
#include "morvex/custom_layers/titanet/titanet.hpp"

namespace model_runner {

namespace {

using titanet::TitaNet;

// Called twice by create, because each storage takes ownership of the network it is given.
qor_common::Result<std::unique_ptr<TitaNet>> build(const qormodel::ModelNetwork::TitaNet& record,
                                                   std::uint64_t bins) {
  auto net = TitaNet::create(record.params, bins);
  if (!net.ok()) return qor_common::unexpected(net.error());
  return std::make_unique<TitaNet>(std::move(net.value()));
}

// One frame and a whole block: the smallest and the largest call.
qor_common::Result<void> check_plan(const MemoryPlan& plan, std::uint64_t floats,
                                    std::unique_ptr<TitaNet> net, std::uint64_t frames) {
  // The callback runs the network on the storage it is handed, so the plan is judged by real
  // forward calls and not by an estimate.
  return check_memory_plan(
      plan, floats, RunnerNetwork::own(RunnerNetwork::TitaNet, std::move(net)),
      [frames](ModelStorage& storage) {
        auto* probe = storage.network().get<TitaNet>(RunnerNetwork::TitaNet);
        QOR_CHECK(probe != nullptr, "an enrollment storage without its network");
        for (std::uint64_t t : {std::uint64_t{1}, frames}) {
          probe->forward(storage.arena_context(), storage.window(), t).release();
        }
      });
}

[[noreturn]] void unreachable() {
  QOR_FATAL(
      "internal error: entered unreachable code: EnrollmentRunner was created with a TitaNet "
      "model");
}

}  // namespace

qor_common::Result<std::unique_ptr<EnrollmentRunner>> EnrollmentRunner::create(
    const qormodel::Model& model) {
  // Null for any other metadata kind, so this one lookup is both the kind check and the source of
  // block_frames.
  const auto* enrollment = model.metadata().get_if<qormodel::ModelMetadata::Enrollment>();
  if (enrollment == nullptr) {
    return qor_common::fail("EnrollmentRunner: metadata kind {} is not an enrollment model",
                            static_cast<std::uint32_t>(model.metadata().kind()));
  }
  const auto* record = model.network().titanet();
  if (record == nullptr) {
    return qor_common::fail("EnrollmentRunner: network variant {} is not a speaker encoder",
                            static_cast<std::uint32_t>(model.network().kind()));
  }
  auto checked_bins = checked_metadata_bins(model.metadata(), "EnrollmentRunner");
  if (!checked_bins.ok()) return qor_common::unexpected(checked_bins.error());
  const std::uint64_t bins = checked_bins.value();
  const std::uint64_t frames = enrollment->block_frames;
  // Room for the largest call: bins x frames real values and as many imaginary ones.
  auto floats = complex_window_floats(bins, frames, "EnrollmentRunner");
  if (!floats.ok()) return qor_common::unexpected(floats.error());
  const MemoryPlan plan = model.memory_plan();

  auto probe_net = build(*record, bins);
  if (!probe_net.ok()) return qor_common::unexpected(probe_net.error());
  // Returns early on failure, so the network that is kept is built only for a plan that holds it.
  QOR_TRY(check_plan(plan, floats.value(), std::move(probe_net.value()), frames));

  auto net = build(*record, bins);
  if (!net.ok()) return qor_common::unexpected(net.error());
  auto storage = ModelStorage::for_arch(
      plan, floats.value(), RunnerNetwork::own(RunnerNetwork::TitaNet, std::move(net.value())));
  if (!storage.ok()) return qor_common::unexpected(storage.error());
  return std::unique_ptr<EnrollmentRunner>(
      new EnrollmentRunner(model, std::move(storage.value()), bins, frames));
}

morvex::TensorMut EnrollmentRunner::process(const model_interface::SpectrumValue* frames,
                                            std::uint64_t count) {
  // Whole frames only: with 481 bins, 1000 values give 2 frames and the last 38 are not read.
  const std::uint64_t t = count / bins_;
  // Must be tested before the copy below, which would otherwise write past the window.
  if (t > frames_) {
    QOR_FATAL(
        "EnrollmentRunner: slice range out of bounds: {} frames in one call, the block "
        "holds {}",
        t, frames_);
  }
  // The result has its own tensor, since the network's output is released before this method
  // returns.
  morvex::TensorMut voiceprint = morvex::TensorMut::boxed(morvex::Dims{1, titanet::EMBEDDING_SIZE});
  // No frame gives no features: the network is never run on an empty block.
  if (t == 0) return voiceprint;
  QOR_CHECK(frames != nullptr, "EnrollmentRunner: {} values from a null pointer", count);

  // Planar block at the start of the window, rows of t values (this call's frames).
  float* re = storage_.window();
  // The imaginary plane follows this call's real values, not those of a full block. With 3 bins
  // and 2 frames, real values fill 0 to 5 and imaginary ones start at 6.
  float* im = re + bins_ * t;
  for (std::uint64_t f = 0; f < t; ++f) {
    const model_interface::SpectrumValue* frame = frames + f * bins_;
    for (std::uint64_t i = 0; i < bins_; ++i) {
      // Transposes from frame order to bin order: with t = 2, bin 2 of frame 1 lands at index 2 *
      // 2 + 1 = 5.
      re[i * t + f] = frame[i].real();
      im[i * t + f] = frame[i].imag();
    }
  }
  auto* net = storage_.network().get<TitaNet>(RunnerNetwork::TitaNet);
  if (net == nullptr) unreachable();
  morvex::TensorMut out = net->forward(storage_.arena_context(), storage_.window(), t);
  voiceprint.copy_from_tensor(out);  // [1, 192, 1] -> [1, 192]
  // Only after the copy, which still reads from this tensor.
  out.release();

  float* v = voiceprint.data();
  const std::uint64_t n = voiceprint.numel();
  // Negative zero is the neutral start of a float sum, and it still equals 0.0 in the test below.
  // Summing in double keeps the squares of large floats from overflowing.
  double squares = -0.0;
  for (std::uint64_t i = 0; i < n; ++i) squares += double(v[i]) * double(v[i]);
  const double norm = std::sqrt(squares);
  // A zero, infinite or NaN norm leaves the values undivided. Otherwise (3, 4) has squares 25 and
  // norm 5, and becomes (0.6, 0.8).
  if (n > 0 && squares != 0.0 && std::isfinite(norm)) {
    for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(double(v[i]) / norm);
  }
  return voiceprint;
}

}  // namespace model_runner
