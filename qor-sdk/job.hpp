#pragma once
// A one-shot piece of work that owns everything it captured: moved to a pool, run
// exactly once, freed after it returns. Move-only, so captured guards and channel ends
// can never be duplicated.

#include <memory>
#include <type_traits>
#include <utility>

namespace qor_sdk {

class Job {
 public:
  Job() = default;

  // One allocation: the callable moves into it.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  explicit Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  explicit operator bool() const { return impl_ != nullptr; }

  // Runs the work and frees it (with everything it captured) before returning. A job
  // that throws ends the process: nothing above a pool thread could handle it.
  void run() && noexcept {
    std::unique_ptr<Base> impl = std::move(impl_);
    if (impl) impl->run();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void run() override { f(); }
    F f;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace qor_sdk
