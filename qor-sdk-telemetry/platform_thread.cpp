/*
 * Starts detached pthreads by passing a heap-allocated Start through the single void pointer
 * pthread_create offers: spawn_detached builds it, and run, on the new thread, takes it over,
 * applies the name and then calls the body.
 */
#include "qor-sdk-telemetry/platform_thread.hpp"

#include <pthread.h>

#include <memory>

namespace qor_sdk_telemetry::platform {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void set_current_name(const std::string& name) {
  const std::string cut = name.substr(0, kMaxThreadNameBytes);
#if defined(__APPLE__)
  // macOS can name only the calling thread, so the name is set from run rather than by the
  // spawner.
  pthread_setname_np(cut.c_str());
#else
  pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  set_current_name(start->name);
  start->body();
  return nullptr;
}

}  // namespace

bool spawn_detached(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  if (ok) {
    auto start = std::make_unique<Start>(Start{name, std::move(body)});
    pthread_t thread;
    // If creation fails, start still owns the block, and body is destroyed without having run.
    ok = pthread_create(&thread, &attr, &run, start.get()) == 0;
    if (ok) start.release();  // the thread owns it now
  }
  pthread_attr_destroy(&attr);
  return ok;
}

std::string current_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace qor_sdk_telemetry::platform
