/*
 * Keeps the samples in a fixed block, with read and write positions that run over twice its length
 * and are reduced modulo the capacity to find a slot. push and pop move what they can and report
 * whether that was everything. prepare must come first; until then both refuse.
 */
#include "qor-dsp/ringbuffer/ringbuffer_local.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "qor-common/fatal.hpp"

namespace qor_dsp {

void RingbufferLocal::prepare(std::size_t capacity, std::size_t latency) {
  if (!(latency < capacity)) QOR_FATAL("assertion failed: latency < capacity");
  QOR_CHECK(capacity <= std::numeric_limits<std::size_t>::max() / 2, "ring capacity {} too large",
            capacity);
  // The contents start uninitialised; pop stays within occupied(), so it reads only slots that
  // were pushed.
  buffer_ = std::make_unique_for_overwrite<float[]>(capacity);
  capacity_ = capacity;
  read_ = 0;
  write_ = 0;
  latency_ = latency;
  push_zeros(latency);
}

std::size_t RingbufferLocal::occupied() const {
  if (!buffer_) return 0;
  const std::size_t wrap = 2 * capacity_;
  // Adding wrap keeps the difference from going below zero: capacity 4, write 1 and read 6 give (8
  // + 1 - 6) % 8 = 3.
  return (wrap + write_ - read_) % wrap;
}

bool RingbufferLocal::push(std::span<const float> samples) {
  if (!buffer_) return false;
  const std::size_t n = std::min(samples.size(), free());
  // An empty run succeeds even on a full ring; returning here also keeps its possibly null pointer
  // out of memcpy.
  if (n == 0) return samples.empty();
  const std::size_t slot = write_ % capacity_;
  // At most two moves: up to the end of the buffer, then from slot 0.
  const std::size_t first = std::min(n, capacity_ - slot);
  std::memcpy(buffer_.get() + slot, samples.data(), first * sizeof(float));
  std::memcpy(buffer_.get(), samples.data() + first, (n - first) * sizeof(float));
  write_ = (write_ + n) % (2 * capacity_);
  return n == samples.size();
}

bool RingbufferLocal::pop(std::span<float> samples) {
  if (!buffer_) return false;
  const std::size_t n = std::min(samples.size(), occupied());
  if (n == 0) return samples.empty();
  const std::size_t slot = read_ % capacity_;
  const std::size_t first = std::min(n, capacity_ - slot);
  std::memcpy(samples.data(), buffer_.get() + slot, first * sizeof(float));
  std::memcpy(samples.data() + first, buffer_.get(), (n - first) * sizeof(float));
  read_ = (read_ + n) % (2 * capacity_);
  return n == samples.size();
}

void RingbufferLocal::reset() {
  if (!buffer_) return;
  // Empties the ring without moving write_, so the zeros may start at any slot; they fit because
  // latency < capacity.
  read_ = write_;
  push_zeros(latency_);
}

void RingbufferLocal::push_zeros(std::size_t n) {
  static constexpr float kZero[1] = {0.0f};
  for (std::size_t i = 0; i < n; ++i) {
    if (!push(kZero)) QOR_FATAL("Ringbuf should be large enough!");
  }
}

}  // namespace qor_dsp
