/*
 * Keeps the newest items in a circular store and turns them into an ordered snapshot after each
 * change. publish() moves the read index to make room, copies the frame in, then rebuilds the back
 * snapshot from the oldest item and hands it over; clear() hands over zeros. The writer end stays
 * in the ring, while the reader end leaves through take_reader(). The indices are plain members,
 * so publish() and clear() must not run at the same time.
 */
#include "qor-processor/spectrum_ring.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "qor-common/fatal.hpp"

namespace qor {

template <class T>
typename Ring<T>::Channel Ring<T>::make_channel(std::size_t capacity) {
  if (capacity == 0) QOR_FATAL("assertion failed: capacity > 0");
  auto empty = [capacity] { return Snapshot<T>{std::vector<T>(capacity, T{}), 0}; };
  return triple_buffer::make(empty(), empty(), empty());
}

template <class T>
Ring<T>::Ring(std::size_t capacity) : Ring(capacity, make_channel(capacity)) {}

// The channel arrives as an argument, so make_channel has stopped a zero capacity before items_ is
// allocated.
template <class T>
Ring<T>::Ring(std::size_t capacity, Channel channel)
    : items_(new T[capacity]()),
      capacity_(capacity),
      writer_(std::move(channel.writer)),
      reader_(std::move(channel.reader)) {
  // Published untouched, so that the reader finds an empty snapshot before any frame.
  writer_.publish();
}

template <class T>
qor_common::Result<Ring<T>> Ring<T>::create(std::size_t capacity) {
  if (capacity == 0) return qor_common::fail("spectrum ring: capacity 0, at least 1 needed");
  // The ring and its three snapshots: four times the capacity, and indices up to twice it.
  if (capacity > std::numeric_limits<std::size_t>::max() / (4 * sizeof(T))) {
    return qor_common::fail("spectrum ring: capacity {} items is too large", capacity);
  }
  try {
    return Ring(capacity);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return qor_common::fail("spectrum ring: cannot allocate {} items", capacity);
}

template <class T>
std::size_t Ring<T>::occupied() const noexcept {
  // With capacity 4, a write index wrapped to 1 and a read index of 6 give 1 + 8 - 6 = 3 items.
  return write_ >= read_ ? write_ - read_ : write_ + 2 * capacity_ - read_;
}

template <class T>
void Ring<T>::copy_in(std::size_t at, const T* src, std::size_t n) noexcept {
  // Needs n <= capacity_, since the copy wraps at most once: with capacity 4, at 7 and n 3, one
  // item goes to slot 3 and two to slots 0 and 1.
  const std::size_t slot = at % capacity_;
  const std::size_t first = std::min(n, capacity_ - slot);
  std::copy_n(src, first, items_.get() + slot);
  std::copy_n(src + first, n - first, items_.get());
}

template <class T>
void Ring<T>::publish(std::span<const T> items) noexcept {
  const std::size_t wrap = 2 * capacity_;
  std::size_t n = items.size();
  const T* src = items.data();
  std::size_t held = occupied();
  if (n > capacity_ - held) {
    // Capacity 4 with 3 held and a frame of 9: all 3 are forgotten, then the frame's first 5 are
    // skipped and its last 4 stored.
    const std::size_t forget = std::min(n - (capacity_ - held), held);
    read_ = (read_ + forget) % wrap;
    held -= forget;
  }
  const std::size_t room = capacity_ - held;
  if (n > room) {  // only a frame longer than the ring: its first items never fit
    src += n - room;
    n = room;
  }
  copy_in(write_, src, n);
  write_ = (write_ + n) % wrap;
  held += n;

  Snapshot<T>& back = writer_.back_mut();
  T* out = back.values.data();
  const std::size_t slot = read_ % capacity_;
  const std::size_t first = std::min(held, capacity_ - slot);
  std::copy_n(items_.get() + slot, first, out);
  std::copy_n(items_.get(), held - first, out + first);
  // The back snapshot may hold a longer run from an earlier publish, so the tail is zeroed each
  // time.
  std::fill(out + held, out + capacity_, T{});
  back.count = held;
  writer_.publish();
}

template <class T>
void Ring<T>::clear() noexcept {
  read_ = write_;
  Snapshot<T>& back = writer_.back_mut();
  std::fill(back.values.begin(), back.values.end(), T{});
  back.count = 0;
  writer_.publish();
}

template <class T>
std::optional<triple_buffer::Reader<Snapshot<T>>> Ring<T>::take_reader() noexcept {
  // Moving from an optional leaves it engaged, so without the reset below a second call would
  // return a moved-from reader.
  std::optional<triple_buffer::Reader<Snapshot<T>>> out = std::move(reader_);
  reader_.reset();
  return out;
}

template class Ring<std::complex<float>>;
template class Ring<float>;

}  // namespace qor
