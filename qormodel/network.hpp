#pragma once
// The network record of a model: its architecture and every parameter it needs. Every
// variant but Bypass keeps its whole record in one heap block owned here.

#include <cstdint>
#include <memory>
#include <variant>

#include "qormodel/codec.hpp"
#include "qormodel/records.hpp"

namespace qormodel {

class ModelNetwork {
 public:
  // The stored variant index, also the in-memory variant number.
  enum class Kind : std::uint32_t {
    AudioInsightCrnn = 0,
    Bypass = 1,
    Dfn = 2,
    DfnVad = 3,
    FastEnhancer = 4,
    ObservabilityUnet = 5,
    TitaNet = 6,
  };
  static constexpr std::uint32_t kVariantCount = 7;

  struct AudioInsightCrnn {
    QORMODEL_RECORD(AudioInsightCrnn);
    AudioInsightCrnnConfig config;
    AudioInsightCrnnParams params;
    template <class S, class V>
    static void fields(S& self, V& v) {
      QORMODEL_F(config);
      QORMODEL_F(params);
    }
  };
  struct Bypass {};
  struct Dfn {
    QORMODEL_RECORD(Dfn);
    DeepFilterNetConfig config;
    DeepFilterNetParams params;
    template <class S, class V>
    static void fields(S& self, V& v) {
      QORMODEL_F(config);
      QORMODEL_F(params);
    }
  };
  struct DfnVad {
    QORMODEL_RECORD(DfnVad);
    DfnVadNetworkConfig config;
    DfnVadNetworkParams params;
    template <class S, class V>
    static void fields(S& self, V& v) {
      QORMODEL_F(config);
      QORMODEL_F(params);
    }
  };
  struct FastEnhancer {
    QORMODEL_RECORD(FastEnhancer);
    FastEnhancerConfig config;
    FastEnhancerParams params;
    template <class S, class V>
    static void fields(S& self, V& v) {
      QORMODEL_F(config);
      QORMODEL_F(params);
    }
  };
  struct ObservabilityUnet {
    QORMODEL_RECORD(ObservabilityUnet);
    ObservabilityUnetConfig config;
    ObservabilityUnetParams params;
    template <class S, class V>
    static void fields(S& self, V& v) {
      QORMODEL_F(config);
      QORMODEL_F(params);
    }
  };
  struct TitaNet {
    QORMODEL_RECORD(TitaNet);
    TitaNetParams params;
    template <class S, class V>
    static void fields(S& self, V& v) {
      QORMODEL_F(params);
    }
  };

  // Alternatives in variant order.
  using Value = std::variant<std::unique_ptr<AudioInsightCrnn>, Bypass, std::unique_ptr<Dfn>,
                             std::unique_ptr<DfnVad>, std::unique_ptr<FastEnhancer>,
                             std::unique_ptr<ObservabilityUnet>, std::unique_ptr<TitaNet>>;

  ModelNetwork() : value_(Bypass{}) {}
  explicit ModelNetwork(Value value) : value_(std::move(value)) {}
  ModelNetwork(ModelNetwork&&) noexcept = default;
  ModelNetwork& operator=(ModelNetwork&&) noexcept = default;

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_bypass() const { return kind() == Kind::Bypass; }

  // The variant's record, or nullptr for another variant.
  const AudioInsightCrnn* audio_insight_crnn() const { return get<0>(); }
  const Dfn* dfn() const { return get<2>(); }
  const DfnVad* dfn_vad() const { return get<3>(); }
  const FastEnhancer* fast_enhancer() const { return get<4>(); }
  const ObservabilityUnet* observability_unet() const { return get<5>(); }
  const TitaNet* titanet() const { return get<6>(); }

  const Value& value() const { return value_; }

  // Reads the variant index and the variant's record, fields in file order.
  static qor_common::Result<ModelNetwork, DecodeError> decode(CountingReader& reader);

 private:
  template <std::size_t I>
  const typename std::variant_alternative_t<I, Value>::element_type* get() const {
    const auto* p = std::get_if<I>(&value_);
    return p != nullptr ? p->get() : nullptr;
  }

  Value value_;
};

// Every present tensor of the network, in file order, with paths under "network"
// ("network.params.erb_matrix").
template <class F>
void for_each_tensor(const ModelNetwork& network, F&& f) {
  std::visit(
      [&](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        if constexpr (!std::is_same_v<A, ModelNetwork::Bypass>) {
          for_each_tensor(*alternative, f, "network");
        }
      },
      network.value());
}

}  // namespace qormodel
