#include "qor-dsp/adapter/adapter_core.hpp"

#include <limits>
#include <numeric>

namespace qor_dsp {
namespace {

constexpr std::size_t kMaxRingSamples = std::numeric_limits<std::size_t>::max() / 8;

}  // namespace

std::size_t AdapterCore::latency_for(std::size_t block_size, std::size_t hop_size,
                                     bool variable_block) {
  if (variable_block) return hop_size - 1;
  // After k blocks the input ring holds (k * B) mod H samples; the latency must cover
  // the largest such remainder over one period of lcm(B, H) / B blocks. That maximum
  // is H - gcd(B, H), or 0 when H divides B.
  if (block_size % hop_size == 0) return 0;
  return hop_size - std::gcd(block_size, hop_size);
}

qor_common::Result<void> AdapterCore::prepare(std::size_t block_size, std::size_t hop_size,
                                              bool variable_block) {
  if (block_size == 0) return qor_common::fail("block size must be > 0");
  if (hop_size == 0) return qor_common::fail("hop size must be > 0");
  // The rings hold block + latency (< block + hop) samples and count modulo twice that;
  // a host block size that would overflow either is refused rather than wrapped.
  if (block_size > kMaxRingSamples || hop_size > kMaxRingSamples - block_size) {
    return qor_common::fail("block size {} with hop size {} is too large", block_size, hop_size);
  }
  block_size_ = block_size;
  hop_size_ = hop_size;
  variable_block_ = variable_block;
  hop_scratch_.assign(hop_size, 0.0f);
  latency_ = latency_for(block_size, hop_size, variable_block);
  input_.prepare(block_size + latency_, 0);
  return {};
}

}  // namespace qor_dsp
