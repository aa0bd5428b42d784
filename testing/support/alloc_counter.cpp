/*
 * Keeps one allocation count per thread and raises it from whichever interception point the build
 * offers. The preprocessor picks one of three branches: sanitizer malloc hooks, replacements for
 * the C allocation functions on glibc, or a replacement operator new elsewhere. All three feed the
 * same thread-local variable, so a test reads its own thread's allocations without locking. Each
 * branch also defines allocation_counting_available.
 */
#include "testing/support/alloc_counter.hpp"

#include <cerrno>
#include <cstddef>

// Both sanitizers replace malloc themselves; their allocator hooks count instead.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QOR_ALLOC_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOR_ALLOC_UNDER_ASAN 1
#endif

namespace {
// initial-exec: reading it from inside malloc must not itself allocate.
__attribute__((tls_model("initial-exec"))) thread_local std::uint64_t g_allocations = 0;
}  // namespace

namespace testing_support {
std::uint64_t thread_allocation_count() noexcept { return g_allocations; }
}  // namespace testing_support

#if defined(QOR_ALLOC_UNDER_ASAN)

// Declared here: g++ ships the runtime but not the header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, std::size_t) { ++g_allocations; }
// Frees leave the count alone; the installer takes its hooks as a pair.
void on_free(const volatile void*) {}
// Installed during dynamic initialisation, so earlier allocations are not counted. Zero means the
// hooks were not accepted, which allocation_counting_available reports as false.
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace

namespace testing_support {
bool allocation_counting_available() noexcept { return g_hooks_installed != 0; }
}  // namespace testing_support

#elif defined(__GLIBC__)

extern "C" {
// glibc's own entry points, which let the replacements below reach the real allocator without
// calling themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  ++g_allocations;
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
  ++g_allocations;
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
  ++g_allocations;
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t n) {
  ++g_allocations;
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  ++g_allocations;
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  // A power of two shares no bit with the number below it: 64 & 63 is 0, but 48 & 47 is 32 and is
  // rejected. Rejected requests are not counted.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  ++g_allocations;
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace testing_support {
bool allocation_counting_available() noexcept { return true; }
}  // namespace testing_support

#else

// No portable interposition of malloc here: count operator new only.
#include <new>
#include <cstdlib>

void* operator new(std::size_t n) {
  ++g_allocations;
  // malloc(0) may return null, which would look like exhaustion here, so a zero-byte request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace testing_support {
bool allocation_counting_available() noexcept { return true; }
}  // namespace testing_support

#endif
