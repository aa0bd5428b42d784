#pragma once
// Counts heap allocations made by the calling thread between two points of a test.
// malloc, calloc, realloc, the aligned allocators and every operator new are counted
// (operator new goes through malloc; under AddressSanitizer or ThreadSanitizer the
// sanitizer's allocator hooks count instead; g++ 12's ThreadSanitizer does not
// report aligned_alloc to them).

#include <cstdint>

namespace testing_support {

// Allocations made by this thread since the process started.
std::uint64_t thread_allocation_count() noexcept;

// True when this build can count (false only where no interposition is possible).
bool allocation_counting_available() noexcept;

class AllocationCounter {
 public:
  AllocationCounter() noexcept : start_(thread_allocation_count()) {}
  // Allocations made by this thread since construction or the last reset.
  std::uint64_t count() const noexcept { return thread_allocation_count() - start_; }
  void reset() noexcept { start_ = thread_allocation_count(); }

 private:
  std::uint64_t start_;
};

}  // namespace testing_support
