#pragma once
// The process-wide identity of the wrapper that drives the core (the C interface, the
// client library, the Python module, a plug-in). Its text goes into every metric's
// sdk.version attribute; each metrics session copies it once, when it is created.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qor_common {

enum class SdkWrapper : std::uint32_t {
  C = 0,
  Cpp = 1,
  Rs = 2,
  Py = 3,
  Node = 4,
  Wasm = 5,
  Pipecat = 6,
  Livekit = 7,
  QorLivekitPy = 8,
  QorLivekitNode = 9,
};
inline constexpr std::uint32_t SDK_WRAPPER_COUNT = 10;

// "c", "cpp", "rs", "py", "node", "wasm", "pipecat", "livekit", "qor-livekit-py",
// "qor-livekit-node".
std::string_view sdk_wrapper_text(SdkWrapper wrapper) noexcept;

// A cell that takes one wrapper id once: the first accepted id wins, later ones are
// ignored. Lock-free; readers on any thread see either the empty cell or that id.
class SdkWrapperCell {
 public:
  constexpr SdkWrapperCell() = default;
  // Ignores ids above 9 and every id after the first accepted one.
  void set(std::uint32_t id) noexcept;
  // The stored wrapper; an empty cell reads as SdkWrapper::C.
  SdkWrapper get() const noexcept;
  bool empty() const noexcept;

 private:
  static constexpr std::uint32_t EMPTY = UINT32_MAX;
  std::atomic<std::uint32_t> id_{EMPTY};
};

// The process's cell (SDK_WRAPPER_ID), set through qor_set_sdk_wrapper_id. Trivially
// destructible, so it stays readable from threads that outlive static destruction.
SdkWrapperCell& sdk_wrapper_id() noexcept;

}  // namespace qor_common
