#pragma once
// A single-thread ring of f32 samples, sized once by prepare(). Used for the block-size
// adapter, the processor's output ring and the delay line; never shared between threads.

#include <cstddef>
#include <memory>
#include <span>

namespace qor_dsp {

class RingbufferLocal {
 public:
  RingbufferLocal() = default;
  RingbufferLocal(RingbufferLocal&&) noexcept = default;
  RingbufferLocal& operator=(RingbufferLocal&&) noexcept = default;
  RingbufferLocal(const RingbufferLocal&) = delete;
  RingbufferLocal& operator=(const RingbufferLocal&) = delete;

  // (Re)creates the storage, discarding all samples, and prefills `latency` zeros.
  // Allocates. Fatal unless latency < capacity.
  void prepare(std::size_t capacity, std::size_t latency);

  // Appends as many samples as fit, in order; true when all of them fit. False without
  // storage.
  // audio path: allocates nothing, takes no lock
  bool push(std::span<const float> samples);

  // Moves up to samples.size() of the oldest samples into `samples`; true when the ring
  // held at least that many. False without storage.
  // audio path: allocates nothing, takes no lock
  bool pop(std::span<float> samples);

  // Discards every sample and appends latency zeros again; nothing without storage.
  // audio path: allocates nothing, takes no lock
  void reset();

  bool has_storage() const { return buffer_ != nullptr; }
  std::size_t capacity() const { return capacity_; }
  std::size_t latency() const { return latency_; }
  std::size_t occupied() const;
  std::size_t free() const { return capacity_ - occupied(); }
  // Indices run modulo 2 x capacity so that full and empty differ.
  std::size_t read_index() const { return read_; }
  std::size_t write_index() const { return write_; }

 private:
  void push_zeros(std::size_t n);

  std::unique_ptr<float[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  std::size_t latency_ = 0;
};

}  // namespace qor_dsp
