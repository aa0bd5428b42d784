/*
 * Each run is pushed whole before as many samples are popped, so the latency zeros queued first
 * set the shift.
 */
#include "qor-dsp/processors/delay.hpp"

#include "qor-common/fatal.hpp"

namespace qor_dsp {

void Delay::process(std::span<float> samples) {
  if (!rb.push(samples)) QOR_FATAL("assertion failed: self.rb.push(samples)");
  if (!rb.pop(samples)) QOR_FATAL("assertion failed: self.rb.pop(samples)");
}

}  // namespace qor_dsp
