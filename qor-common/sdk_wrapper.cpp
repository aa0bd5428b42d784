/*
 * Keeps one process-wide wrapper id, fixed by the first valid set, and turns ids into text.
 * Readers and writers share a single atomic and take no lock; until a set succeeds, get answers
 * SdkWrapper::C.
 */
#include "qor-common/sdk_wrapper.hpp"

#include <array>

namespace qor_common {

namespace {

// Indexed by the numeric value of SdkWrapper, so the order here must follow that enum.
constexpr std::array<std::string_view, SDK_WRAPPER_COUNT> TEXTS = {"c",
                                                                   "cpp",
                                                                   "rs",
                                                                   "py",
                                                                   "node",
                                                                   "wasm",
                                                                   "pipecat",
                                                                   "livekit",
                                                                   "qor-livekit-py",
                                                                   "qor-livekit-node"};

// constinit rules out dynamic initialisation, so static constructors elsewhere can already use the
// cell.
constinit SdkWrapperCell g_sdk_wrapper_id;

}  // namespace

std::string_view sdk_wrapper_text(SdkWrapper wrapper) noexcept {
  const auto index = static_cast<std::uint32_t>(wrapper);
  return index < TEXTS.size() ? TEXTS[index] : TEXTS[0];
}

void SdkWrapperCell::set(std::uint32_t id) noexcept {
  // Ids without a text are ignored, which keeps them out of the cast in get.
  if (id >= SDK_WRAPPER_COUNT) return;
  std::uint32_t expected = EMPTY;
  // Succeeds only while the cell is EMPTY: after set(2), a set(4) leaves 2 in place.
  id_.compare_exchange_strong(expected, id, std::memory_order_acq_rel, std::memory_order_acquire);
}

SdkWrapper SdkWrapperCell::get() const noexcept {
  const std::uint32_t id = id_.load(std::memory_order_acquire);
  return id == EMPTY ? SdkWrapper::C : static_cast<SdkWrapper>(id);
}

bool SdkWrapperCell::empty() const noexcept {
  return id_.load(std::memory_order_acquire) == EMPTY;
}

SdkWrapperCell& sdk_wrapper_id() noexcept {
  return g_sdk_wrapper_id;
}

}  // namespace qor_common
