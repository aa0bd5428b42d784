#pragma once
// A bounded ring of items that forgets its oldest ones, published after every change as
// a whole snapshot (oldest item first) through a triple buffer, so that another thread
// can take the newest one without a lock. The collector appends one spectrum frame per
// hop on the audio thread; the analyzer reads the snapshots.

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qor-common/result.hpp"
#include "qor-sdk-telemetry/triple_buffer.hpp"

namespace qor {

// One slot of the ring's triple buffer.
template <class T>
struct Snapshot {
  std::vector<T> values;  // capacity items: the ring's items oldest first, then zeros
  std::size_t count = 0;  // how many of values are ring items
};

// Instantiated for std::complex<float> (spectrum bins) and float (samples).
template <class T>
class Ring {
 public:
  // Allocates the local ring and three snapshots of capacity values, and publishes an
  // empty snapshot at once, so the reader's first read_latest() finds capacity zeros with
  // count 0. Fatal when capacity is 0: use create() for a capacity taken from a model.
  explicit Ring(std::size_t capacity);

  // As the constructor, but a capacity of 0 or one too large to allocate is an error.
  static qor_common::Result<Ring> create(std::size_t capacity);

  Ring(Ring&&) noexcept = default;
  Ring& operator=(Ring&&) noexcept = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Appends one frame (the oldest items give way when it does not fit; of a frame longer
  // than the capacity only its last capacity items are kept) and publishes the ring.
  // audio path: allocates nothing, takes no lock
  void publish(std::span<const T> items) noexcept;

  // Forgets every item and publishes an empty snapshot (capacity zeros, count 0).
  // audio path: allocates nothing, takes no lock
  void clear() noexcept;

  // The reading side, once: later calls return nothing.
  std::optional<triple_buffer::Reader<Snapshot<T>>> take_reader() noexcept;

  std::size_t capacity() const noexcept { return capacity_; }
  // Items held now.
  std::size_t occupied() const noexcept;

 private:
  using Channel = triple_buffer::Pair<Snapshot<T>>;
  static Channel make_channel(std::size_t capacity);
  Ring(std::size_t capacity, Channel channel);

  // Copies `n` items from `src` into the ring from index `at` (mod 2 x capacity).
  void copy_in(std::size_t at, const T* src, std::size_t n) noexcept;

  std::unique_ptr<T[]> items_;
  std::size_t capacity_;
  // Indices run modulo 2 x capacity so that full and empty differ; slot = index mod
  // capacity.
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  triple_buffer::Writer<Snapshot<T>> writer_;
  std::optional<triple_buffer::Reader<Snapshot<T>>> reader_;
};

extern template class Ring<std::complex<float>>;
extern template class Ring<float>;

}  // namespace qor
