#pragma once
// The metadata record of a model: its kind and the settings the signal processing
// around the network needs. Only the encoding is checked; values are the readers' concern.

#include <cstdint>
#include <optional>
#include <variant>

#include "qormodel/codec.hpp"
#include "qormodel/records.hpp"

namespace qormodel {

enum class WindowType : std::uint32_t { Hann = 0 };
template <>
struct EnumInfo<WindowType> {
  static constexpr std::string_view kName = "WindowType";
  static constexpr std::string_view kOptionName = "Option<WindowType>";
  static constexpr std::uint32_t kCount = 1;
};

enum class WindowSymmetry : std::uint32_t { Periodic = 0, Symmetric = 1 };
template <>
struct EnumInfo<WindowSymmetry> {
  static constexpr std::string_view kName = "WindowSymmetry";
  static constexpr std::string_view kOptionName = "Option<WindowSymmetry>";
  static constexpr std::uint32_t kCount = 2;
};

struct StftConfig {
  QORMODEL_RECORD(StftConfig);
  std::uint32_t sample_rate = 0;
  std::uint64_t fft_size = 0;
  std::uint64_t window_size = 0;
  WindowType window_type = WindowType::Hann;
  WindowSymmetry window_symmetry = WindowSymmetry::Periodic;
  std::uint64_t hop_size = 0;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(sample_rate);
    QORMODEL_F(fft_size);
    QORMODEL_F(window_size);
    QORMODEL_F(window_type);
    QORMODEL_F(window_symmetry);
    QORMODEL_F(hop_size);
  }
};

// The largest model FFT the signal processing accepts; hosts scale it by at most
// 192000 / 8000.
inline constexpr std::uint64_t MAX_STFT_FFT_SIZE = std::uint64_t{1} << 16;

// Error naming the field unless a transform can be built from `stft`: sample_rate at
// least 1, fft_size in [1, MAX_STFT_FFT_SIZE], hop_size in [1, fft_size] and window_size
// at most MAX_STFT_FFT_SIZE (the transform clamps it to the FFT size). The runners and the
// processing core check the metadata with it before they size anything from it.
qor_common::Result<void> check_stft_sizes(const StftConfig& stft);

// Voice-activity defaults of the metadata (distinct from the network's VAD settings).
struct VadConfig {
  QORMODEL_RECORD(VadConfig);
  float sensitivity = 0.0f;
  Duration minimum_speech_duration;
  Duration speech_hold_duration;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(sensitivity);
    QORMODEL_F(minimum_speech_duration);
    QORMODEL_F(speech_hold_duration);
  }
};

// The smooth mixer's settings.
struct DynamicOaConfig {
  QORMODEL_RECORD(DynamicOaConfig);
  Duration smoothing_time;
  Duration minimum_speech_duration;
  Duration speech_hold_duration;
  float vad_threshold_low_clip = 0.0f;
  float vad_threshold_max = 0.0f;
  float max_dry_wet = 0.0f;
  float routing_vad_threshold = 0.0f;
  Duration routing_activation_time;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(smoothing_time);
    QORMODEL_F(minimum_speech_duration);
    QORMODEL_F(speech_hold_duration);
    QORMODEL_F(vad_threshold_low_clip);
    QORMODEL_F(vad_threshold_max);
    QORMODEL_F(max_dry_wet);
    QORMODEL_F(routing_vad_threshold);
    QORMODEL_F(routing_activation_time);
  }
};

// Weights of the first analysis score: w1 x output 2 + w2 x output 0 + w3 x output 1.
struct AnalysisPostprocessingConfig {
  QORMODEL_RECORD(AnalysisPostprocessingConfig);
  float w1 = 0.0f;
  float w2 = 0.0f;
  float w3 = 0.0f;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(w1);
    QORMODEL_F(w2);
    QORMODEL_F(w3);
  }
};

struct StreamingConfig {
  QORMODEL_RECORD(StreamingConfig);
  std::uint64_t value_1 = 0;  // not read by the system
  std::uint64_t value_2 = 0;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(value_1);
    QORMODEL_F(value_2);
  }
};

class ModelMetadata {
 public:
  enum class Kind : std::uint32_t {
    Enhancement = 0,
    TseEnhancement = 1,
    Vad = 2,
    Analysis = 3,
    Bypass = 4,
    Enrollment = 5,
  };
  static constexpr std::uint32_t kVariantCount = 6;

  struct Enhancement {
    QORMODEL_RECORD(Enhancement);
    StftConfig stft;
    std::uint64_t latency = 0;  // in hops
    std::optional<float> default_enhancement_level;  // absent: 1.0
    std::optional<float> enhancement_scale;          // absent: 1.0
    std::optional<VadConfig> vad;
    std::optional<DynamicOaConfig> dynamic_oa;
    template <class S, class V>
    static void fields(S& self, V& v) {
      QORMODEL_F(stft);
      QORMODEL_F(latency);
      QORMODEL_F(default_enhancement_level);
      QORMODEL_F(enhancement_scale);
      QORMODEL_F(vad);
      QORMODEL_F(dynamic_oa);
    }
  };
  struct TseEnhancement {
    QORMODEL_RECORD(TseEnhancement);
    StftConfig stft;
    std::uint64_t latency = 0;
    std::uint64_t voiceprint_number = 0;
    std::optional<float> default_enhancement_level;
    std::optional<float> enhancement_scale;
    std::optional<VadConfig> vad;
    std::optional<DynamicOaConfig> dynamic_oa;
    template <class S, class V>
    static void fields(S& self, V& v) {
      QORMODEL_F(stft);
      QORMODEL_F(latency);
      QORMODEL_F(voiceprint_number);
      QORMODEL_F(default_enhancement_level);
      QORMODEL_F(enhancement_scale);
      QORMODEL_F(vad);
      QORMODEL_F(dynamic_oa);
    }
  };
  struct Vad {
    QORMODEL_RECORD(Vad);
    StftConfig stft;
    std::uint64_t latency = 0;
    VadConfig vad;
    template <class S, class V>
    static void fields(S& self, V& v) {
      QORMODEL_F(stft);
      QORMODEL_F(latency);
      QORMODEL_F(vad);
    }
  };
  struct Analysis {
    QORMODEL_RECORD(Analysis);
    StftConfig stft;
    std::uint64_t window_frames = 0;
    std::uint64_t minimum_frames = 0;
    AnalysisPostprocessingConfig postprocessing;
    std::optional<StreamingConfig> streaming;
    template <class S, class V>
    static void fields(S& self, V& v) {
      QORMODEL_F(stft);
      QORMODEL_F(window_frames);
      QORMODEL_F(minimum_frames);
      QORMODEL_F(postprocessing);
      QORMODEL_F(streaming);
    }
  };
  // Fixed geometry: 48 kHz, FFT and window 960, hop 480, periodic Hann.
  struct Bypass {
    QORMODEL_RECORD(Bypass);
    template <class S, class V>
    static void fields(S&, V&) {}
  };
  struct Enrollment {
    QORMODEL_RECORD(Enrollment);
    StftConfig stft;
    std::uint64_t block_frames = 0;  // frames of one enrollment block
    std::uint64_t value_2 = 0;       // not read by the system
    std::uint64_t value_3 = 0;
    std::uint64_t value_4 = 0;
    template <class S, class V>
    static void fields(S& self, V& v) {
      QORMODEL_F(stft);
      QORMODEL_F(block_frames);
      QORMODEL_F(value_2);
      QORMODEL_F(value_3);
      QORMODEL_F(value_4);
    }
  };

  using Value = std::variant<Enhancement, TseEnhancement, Vad, Analysis, Bypass, Enrollment>;

  ModelMetadata() : value_(Bypass{}) {}
  explicit ModelMetadata(Value value) : value_(std::move(value)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  // The STFT geometry of every kind but Bypass.
  const StftConfig* stft() const;

  static qor_common::Result<ModelMetadata, DecodeError> decode(CountingReader& reader);

 private:
  Value value_;
};

}  // namespace qormodel
