#pragma once
// Regroups host blocks into model hops and back with a constant latency, so that a
// process call returns as many samples as it received.

#include <cstddef>
#include <span>
#include <vector>

#include "qor-common/result.hpp"
#include "qor-dsp/ringbuffer/ringbuffer_local.hpp"

namespace qor_dsp {

enum class AdapterPass {
  Ok,
  BlockLengthMismatch,  // a ring could not take or give what the pass needed
};

class AdapterCore {
 public:
  AdapterCore() = default;
  AdapterCore(AdapterCore&&) noexcept = default;
  AdapterCore& operator=(AdapterCore&&) noexcept = default;
  AdapterCore(const AdapterCore&) = delete;
  AdapterCore& operator=(const AdapterCore&) = delete;

  // Sizes the adapter for blocks of block_size samples (at most block_size when
  // variable_block) and hops of hop_size. Fails, changing nothing, when either is zero
  // or the block is too large for the rings to count.
  // Allocates.
  qor_common::Result<void> prepare(std::size_t block_size, std::size_t hop_size,
                                   bool variable_block);

  // The smallest latency for which every block can be answered in full.
  static std::size_t latency_for(std::size_t block_size, std::size_t hop_size, bool variable_block);

  // Passes one block: every complete hop in the input ring goes through
  // hop_step(std::span<float>) (which may rewrite it) and, with an output ring, into
  // that ring; then block.size() samples come back out of the output ring into block.
  // The owner prepares the output ring with prepare(block_size() + latency(), latency())
  // and checks the block length before the pass.
  // audio path: allocates nothing, takes no lock
  template <class HopStep>
  AdapterPass process(std::span<float> block, RingbufferLocal* output, HopStep&& hop_step) {
    if (!input_.push(block)) return AdapterPass::BlockLengthMismatch;
    const std::span<float> hop(hop_scratch_);
    while (input_.occupied() >= hop_size_) {
      input_.pop(hop);
      hop_step(hop);
      if (output != nullptr && !output->push(hop)) return AdapterPass::BlockLengthMismatch;
    }
    if (output != nullptr) {
      if (output->occupied() < block.size()) return AdapterPass::BlockLengthMismatch;
      output->pop(block);
    }
    return AdapterPass::Ok;
  }

  // Empties the input ring; the hop scratch keeps its size.
  // audio path: allocates nothing, takes no lock
  void reset() { input_.reset(); }

  std::size_t block_size() const { return block_size_; }
  std::size_t hop_size() const { return hop_size_; }
  std::size_t latency() const { return latency_; }
  bool variable_block() const { return variable_block_; }
  const RingbufferLocal& input_ring() const { return input_; }

 private:
  RingbufferLocal input_;
  std::vector<float> hop_scratch_;
  std::size_t block_size_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t latency_ = 0;
  bool variable_block_ = false;
};

}  // namespace qor_dsp
