#pragma once
// The interfaces through which the processing core reaches a network. A runner is built
// once per processor, detector or analyzer from a decoded model and is then held as an
// owning pointer to one of these interfaces. A runner is used by one thread at a time;
// `id`, `metadata` and `voiceprint` only read.

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace model_interface {

// One value of a complex STFT frame: (real, imaginary), two f32 back to back. A
// SpectrumFrame is `bins` of them in ascending frequency order, contiguous, owned by the
// caller.
using SpectrumValue = std::complex<float>;

class ModelInfo {
 public:
  virtual ~ModelInfo() = default;
  // The model identifier, borrowed from the model (valid while the runner lives).
  virtual std::string_view id() const = 0;
  // The model's metadata, borrowed.
  virtual const qormodel::ModelMetadata& metadata() const = 0;
};

class EnhancementModelInterface : public ModelInfo {
 public:
  // Rewrites the frame of `count` (the runner's bin count) values in place with the
  // enhanced spectrum; returns the network's speech probability for this frame when it
  // has a voice-activity head.
  // audio path: allocates nothing, takes no lock
  virtual std::optional<float> process(SpectrumValue* frame, std::uint64_t count) = 0;
  // Forgets all history: zeroes the rolling window and the recurrent state.
  // audio path: allocates nothing, takes no lock
  virtual void reset() = 0;
};

// A speaker embedding for a target-speaker runner.
struct Voiceprint {
  morvex::Tensor embedding;  // expected shape [1, embedding size]
  std::uint64_t number = 0;  // must equal the model's voiceprint number
};

struct VoiceprintError {
  enum Kind : std::uint8_t {
    // The model takes no voiceprint, or the embedding does not have the expected shape.
    Incompatible,
    // The voiceprint's number is not the model's.
    Mismatch,
  };
  Kind kind = Incompatible;
  // Mismatch: the model's voiceprint number and the voiceprint's. Incompatible because
  // of the shape: the model's embedding size and the number of values given (the given
  // axes in given_ndim and given_shape). Incompatible because the model takes no
  // voiceprint: all 0.
  std::uint64_t expected = 0;
  std::uint64_t given = 0;
  std::uint64_t given_ndim = 0;
  morvex::Slots given_shape{};
};

class TseEnhancementModelInterface : public EnhancementModelInterface {
 public:
  // Checks the voiceprint against the model and stores an owned copy of its embedding,
  // replacing any earlier one. A refused voiceprint leaves the stored one unchanged.
  // Allocates; not for the audio path.
  virtual qor_common::Result<void, VoiceprintError> set_voiceprint(
      const Voiceprint& voiceprint) = 0;
  // The stored embedding's values, or none.
  virtual std::optional<std::span<const float>> voiceprint() const = 0;
};

class VadModelInterface : public ModelInfo {
 public:
  // The speech probability of the model's current frame; the frame is only read.
  // audio path: allocates nothing, takes no lock
  virtual float process(const SpectrumValue* frame, std::uint64_t count) = 0;
  // audio path: allocates nothing, takes no lock
  virtual void reset() = 0;
};

// The ten raw outputs of an analysis network: the first three values of its first head,
// then the first seven of its second.
struct AnalysisOutput {
  std::array<float, 10> outputs{};
};

class AnalysisModelInterface : public ModelInfo {
 public:
  // frames: `count` complex values, frame after frame, oldest first, `bins` values per
  // frame in ascending frequency. The bin count is the model's (its metadata's
  // fft_size / 2 + 1), which the runner knows, so it is not passed.
  // audio path: allocates nothing, takes no lock
  virtual AnalysisOutput process(const SpectrumValue* frames, std::uint64_t count) = 0;
  // Forgets the recurrent state, where the network has one.
  // audio path: allocates nothing, takes no lock
  virtual void reset() = 0;
};

class EnrollmentModelInterface : public ModelInfo {
 public:
  // frames as for analysis; returns the voiceprint [1, embedding size], owned by the
  // caller.
  virtual morvex::TensorMut process(const SpectrumValue* frames, std::uint64_t count) = 0;
  virtual void reset() = 0;
};

}  // namespace model_interface
