#pragma once
// The control block one processor or detector shares with its context handles: a control
// thread changes the level and bypass, requests a reset and reads the delay while the
// audio thread processes. Shared by reference counting, so a context handle outlives its
// processor (it then changes nothing that is processed). Every field is one atomic word:
// no lock, any thread, any time; a change takes effect at the next process call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qor {

class ProcessorContext {
 public:
  // Parameter numbers of the C interface; every number other than 1 is bypass.
  static constexpr std::uint32_t kBypass = 0;
  static constexpr std::uint32_t kEnhancementLevel = 1;

  ProcessorContext(std::size_t audio_delay, float enhancement_level) noexcept
      : audio_delay_(audio_delay), enhancement_level_(enhancement_level) {}
  ProcessorContext(const ProcessorContext&) = delete;
  ProcessorContext& operator=(const ProcessorContext&) = delete;

  // The level for parameter 1; for any other number 1.0 when bypass is on, else 0.0.
  float parameter(std::uint32_t parameter) const noexcept;
  // Values outside 0.0 ..= 1.0 and not-a-number are refused (false) and change nothing.
  // Parameter 1 sets the level; any other number sets bypass to value > 0.
  bool set_parameter(std::uint32_t parameter, float value) noexcept;

  std::size_t audio_delay() const noexcept { return audio_delay_.load(std::memory_order_relaxed); }
  float enhancement_level() const noexcept {
    return enhancement_level_.load(std::memory_order_relaxed);
  }
  bool bypass() const noexcept { return bypass_.load(std::memory_order_relaxed); }
  bool reset_requested() const noexcept { return reset_.load(std::memory_order_relaxed); }

  // Any number of requests before the next process call are served once.
  void request_reset() noexcept { reset_.store(true, std::memory_order_release); }

  // The processor's side. take_reset_request clears the request in the same atomic step
  // that reads it, so a request made while a reset is being served is kept for the
  // next call instead of being cleared unseen.
  // audio path: allocates nothing, takes no lock
  bool take_reset_request() noexcept { return reset_.exchange(false, std::memory_order_acq_rel); }
  void set_audio_delay(std::size_t samples) noexcept {
    audio_delay_.store(samples, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t> audio_delay_;
  std::atomic<float> enhancement_level_;
  std::atomic<bool> reset_{false};
  std::atomic<bool> bypass_{false};

  static_assert(std::atomic<std::size_t>::is_always_lock_free &&
                    std::atomic<float>::is_always_lock_free &&
                    std::atomic<bool>::is_always_lock_free,
                "context fields must be lock-free words");
};

using SharedProcessorContext = std::shared_ptr<ProcessorContext>;

}  // namespace qor
