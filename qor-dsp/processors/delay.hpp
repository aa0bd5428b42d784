#pragma once
// A fixed delay of whole samples, used to keep the dry signal aligned with the model's
// output.

#include <cstddef>
#include <span>

#include "qor-dsp/ringbuffer/ringbuffer_local.hpp"

namespace qor_dsp {

class Delay {
 public:
  Delay() = default;
  Delay(Delay&&) noexcept = default;
  Delay& operator=(Delay&&) noexcept = default;
  Delay(const Delay&) = delete;
  Delay& operator=(const Delay&) = delete;

  // Delays `samples` in place by rb.latency(). Fatal when the ring cannot take the run
  // (including a ring never prepared): the owner prepares rb with a capacity of at
  // least the delay plus the longest run it passes.
  // audio path: allocates nothing, takes no lock
  void process(std::span<float> samples);

  // The delay line's storage; its latency is the delay in samples.
  RingbufferLocal rb;
};

}  // namespace qor_dsp
