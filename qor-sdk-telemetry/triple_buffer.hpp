#pragma once
// Hands whole snapshots from one producing thread to one consuming thread without a
// lock. Three slots: the writer owns one (back), the reader owns one (front) and the
// third (middle) sits between them; a slot changes hands only by an atomic operation on
// one state byte, and slot values never move, only indices do. So heap buffers inside a
// slot travel with it and are reused by whichever side owns the slot next.
//
// Exactly one thread writes and one thread reads at a time. Creation allocates (one
// shared block); nothing else allocates, blocks or makes a system call.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <utility>

namespace triple_buffer {

template <class T>
class Writer;
template <class T>
class Reader;
template <class T>
struct Pair;
template <class T>
Pair<T> make(T a, T b, T c);

// The block both sides share; released when the writer and the reader are both gone.
template <class T>
class Shared {
 public:
  // state: bits 0-1 the middle slot's index, bit 2 set while the middle slot holds a
  // publication the reader has not taken, bits 3-7 always 0.
  static constexpr std::uint8_t kIndexMask = 3;
  static constexpr std::uint8_t kNewData = 4;

  Shared(T a, T b, T c) : slots_{{std::move(a)}, {std::move(b)}, {std::move(c)}} {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

 private:
  friend class Writer<T>;
  friend class Reader<T>;

  // One cache line at least per slot and for the state, so that the two sides do not
  // contend on lines they do not share.
  struct alignas(64) Slot {
    T value;
  };

  Slot slots_[3];
  alignas(64) std::atomic<std::uint8_t> state_{2};
};

// The producing side. Movable, not copyable; a moved-from writer must not be used.
template <class T>
class Writer {
 public:
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The slot only the writer touches: write the next snapshot here, then publish.
  // audio path: allocates nothing, takes no lock
  T& back_mut() noexcept { return shared_->slots_[back_].value; }

  // Makes the back slot the newest publication; the former middle slot becomes the new
  // back slot. A publication the reader never took is overwritten by the next write.
  // audio path: allocates nothing, takes no lock
  void publish() noexcept {
    std::atomic<std::uint8_t>& state = shared_->state_;
    std::uint8_t observed = state.load(std::memory_order_relaxed);
    // Fails at most once: only when the reader has just taken the middle slot, and the
    // reader cannot change the state again before this publication sets the flag.
    while (!state.compare_exchange_strong(observed, back_ | Shared<T>::kNewData,
                                          std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    back_ = observed & Shared<T>::kIndexMask;
  }

  // Like publish(), but the back slot is assigned choose(unread) at every attempt, where
  // unread tells whether the previous publication is still untaken; a retried attempt
  // chooses again for what it now observes. For snapshots that are plain records.
  // audio path: allocates nothing, takes no lock (when choose does neither)
  template <class Choose>
    requires std::invocable<Choose&, bool>
  void publish_with(Choose&& choose) {
    std::atomic<std::uint8_t>& state = shared_->state_;
    std::uint8_t observed = state.load(std::memory_order_relaxed);
    for (;;) {
      shared_->slots_[back_].value = choose((observed & Shared<T>::kNewData) != 0);
      if (state.compare_exchange_strong(observed, back_ | Shared<T>::kNewData,
                                        std::memory_order_acq_rel, std::memory_order_relaxed)) {
        break;
      }
    }
    back_ = observed & Shared<T>::kIndexMask;
  }

 private:
  template <class U>
  friend Pair<U> make(U a, U b, U c);

  Writer(std::shared_ptr<Shared<T>> shared, std::uint8_t back)
      : shared_(std::move(shared)), back_(back) {}

  std::shared_ptr<Shared<T>> shared_;
  std::uint8_t back_;
};

// The consuming side. Movable, not copyable; a moved-from reader must not be used. Use
// one of the two read operations throughout.
template <class T>
class Reader {
 public:
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The newest snapshot when one was published since the reader last took one, else
  // null. The pointer stays valid until the next read.
  const T* read_updated() noexcept {
    if (retained_) {
      retained_ = false;
      return &front();
    }
    if ((shared_->state_.load(std::memory_order_relaxed) & Shared<T>::kNewData) == 0) {
      return nullptr;
    }
    take();
    return &front();
  }

  // The newest snapshot published so far (the same one again when nothing new came), or
  // null when nothing was ever taken. The pointer stays valid until the next read.
  const T* read_latest() noexcept {
    if ((shared_->state_.load(std::memory_order_relaxed) & Shared<T>::kNewData) != 0) {
      take();
    } else if (!retained_) {
      return nullptr;
    }
    retained_ = true;
    return &front();
  }

 private:
  template <class U>
  friend Pair<U> make(U a, U b, U c);

  Reader(std::shared_ptr<Shared<T>> shared, std::uint8_t front)
      : shared_(std::move(shared)), front_(front) {}

  const T& front() const noexcept { return shared_->slots_[front_].value; }

  // Gives the front slot back as the middle one and takes the newest publication.
  void take() noexcept {
    const std::uint8_t old = shared_->state_.exchange(front_, std::memory_order_acq_rel);
    front_ = old & Shared<T>::kIndexMask;
  }

  std::shared_ptr<Shared<T>> shared_;
  std::uint8_t front_;
  bool retained_ = false;
};

template <class T>
struct Pair {
  Writer<T> writer;
  Reader<T> reader;
};

// A new buffer with slots [a, b, c]: the middle slot is 2 with nothing flagged, the
// writer owns slot 0 and the reader slot 1. Allocates.
template <class T>
Pair<T> make(T a, T b, T c) {
  auto shared = std::make_shared<Shared<T>>(std::move(a), std::move(b), std::move(c));
  return Pair<T>{Writer<T>(shared, 0), Reader<T>(shared, 1)};
}

}  // namespace triple_buffer
