#pragma once
// The thin platform layer for threads that live until the process exits: a detached
// thread with a chosen stack size and name. POSIX lives in platform_thread.cpp only.

#include <cstddef>
#include <functional>
#include <string>

namespace qor_sdk_telemetry::platform {

// Linux keeps at most this many bytes of a thread name.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// Starts `body` on a new detached thread named `name` (cut to kMaxThreadNameBytes;
// naming never fails the start) with a stack of `stack_bytes`. False when the thread
// could not be created; `body` has then not run and is released.
bool spawn_detached(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

// The calling thread's name as the system reports it ("" when unavailable).
std::string current_thread_name();

}  // namespace qor_sdk_telemetry::platform
