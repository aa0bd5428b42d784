#pragma once
// The memory of one runnable network instance: the built network, one region buffer
// split into the bump region, the stack arena and the heap arena of the model's memory
// plan, the ArenaContext over it, and the runner's input window. Everything a network
// touches while it processes audio is allocated here once, when the runner is built.
//
// The storage refers to itself (arena tensors held by the network point into the arena
// context, which points into the region buffer), so every part lives in its own heap
// allocation and the network goes first when the storage is released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "morvex/arena/arena.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace model_runner {

// Byte sizes of the three regions, as the model file gives them: bump region (recurrent
// state), stack arena (temporaries), heap arena (layer outputs).
using MemoryPlan = qormodel::MemoryPlan;

// The network a storage holds: a tag and the owned network object (on the general heap,
// so its address never changes). The object's type is erased here so that this library
// does not depend on every network family; `get` checks both the tag and the type.
class RunnerNetwork {
 public:
  enum Tag : std::uint8_t {
    Dfn = 0,
    DfnVad = 1,
    FastEnhancer = 2,
    AudioInsightCrnn = 3,
    ObservabilityUnet = 4,
    TitaNet = 5,
    Bypass = 6,
    // The names the processing core uses for the same variants.
    DeepFilterNet = Dfn,
    None = Bypass,
  };

  // The bypass network: owns nothing.
  RunnerNetwork() = default;
  RunnerNetwork(RunnerNetwork&&) noexcept = default;
  RunnerNetwork& operator=(RunnerNetwork&&) noexcept = default;

  static RunnerNetwork bypass() { return RunnerNetwork(); }

  // Takes over a built network under the given tag (not Bypass).
  template <class Net>
  static RunnerNetwork own(Tag tag, std::unique_ptr<Net> network) {
    QOR_CHECK(tag != Bypass && network != nullptr, "a network variant needs its network");
    RunnerNetwork out;
    out.tag_ = tag;
    out.type_ = &type_key<Net>;
    out.object_ = Object(network.release(), [](void* p) { delete static_cast<Net*>(p); });
    return out;
  }

  Tag tag() const { return tag_; }

  // The network object when this is variant `tag` holding a `Net`, else nullptr.
  template <class Net>
  Net* get(Tag tag) const {
    if (tag_ != tag || type_ != &type_key<Net>) return nullptr;
    return static_cast<Net*>(object_.get());
  }

  // Releases the network object (its tensors go back to their arenas).
  void release() {
    object_.reset();
    type_ = nullptr;
    tag_ = Bypass;
  }

 private:
  template <class T>
  static constexpr char type_key = 0;
  using Object = std::unique_ptr<void, void (*)(void*)>;

  Tag tag_ = Bypass;
  const void* type_ = nullptr;
  Object object_{nullptr, [](void*) {}};
};

namespace detail {
// A zero-filled byte buffer whose start is 64-byte aligned. The zeros come from the
// allocator's zeroed pages, so a large region costs only what is touched.
class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  ZeroedBuffer(ZeroedBuffer&& other) noexcept
      : raw_(std::exchange(other.raw_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  ZeroedBuffer& operator=(ZeroedBuffer&&) = delete;
  ~ZeroedBuffer() { reset(); }

  // Fails (returns false) when the allocation does.
  bool allocate(std::uint64_t size);
  void reset();
  std::byte* data() const { return data_; }
  std::uint64_t size() const { return size_; }

 private:
  void* raw_ = nullptr;
  std::byte* data_ = nullptr;
  std::uint64_t size_ = 0;
};
}  // namespace detail

class ModelStorage {
 public:
  // Builds the storage of one instance: a zero-filled region buffer of
  // align64(p0) + align64(p1) + p2 bytes (at least 1), a zero-filled window of
  // max(float_count, 1) values, both 64-byte aligned, and the arena context over the
  // buffer; takes over `network`. A plan or window whose byte size cannot be
  // represented, or an allocation that fails, is refused with an error (the plan comes
  // from the model file). Allocates; not for the audio path.
  static qor_common::Result<ModelStorage> for_arch(const MemoryPlan& memory_plan,
                                                   std::uint64_t float_count,
                                                   RunnerNetwork network);

  ModelStorage(ModelStorage&&) noexcept = default;
  ModelStorage& operator=(ModelStorage&&) = delete;
  ModelStorage(const ModelStorage&) = delete;
  ModelStorage& operator=(const ModelStorage&) = delete;
  // Network first (its arena tensors go back to arenas that still exist), then the
  // arena context, the window and the region buffer.
  ~ModelStorage();

  RunnerNetwork& network() { return network_; }
  const RunnerNetwork& network() const { return network_; }

  float* window() const { return reinterpret_cast<float*>(window_.data()); }
  // Number of f32 values in the window (at least 1).
  std::uint64_t window_len() const { return window_.size() / sizeof(float); }
  // audio path: allocates nothing, takes no lock
  void zero_window();

  morvex::ArenaContext& arena_context() { return *arena_context_; }

  std::byte* region_buffer() const { return region_buffer_.data(); }
  std::uint64_t region_buffer_size() const { return region_buffer_.size(); }
  const MemoryPlan& memory_plan() const { return plan_; }

 private:
  ModelStorage() = default;

  RunnerNetwork network_;
  detail::ZeroedBuffer window_;
  std::unique_ptr<morvex::ArenaContext> arena_context_;
  detail::ZeroedBuffer region_buffer_;
  MemoryPlan plan_{};
};

// Region buffer size of a plan, or an error when it cannot be represented as a signed
// 64-bit byte count.
qor_common::Result<std::uint64_t> region_buffer_size(const MemoryPlan& memory_plan);

}  // namespace model_runner
