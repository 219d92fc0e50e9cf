// Runs a test body on a thread with a small stack, so that a test over deep
// input catches recursion at a modest depth: code that recursed once per level
// of a chain of tens of thousands would overflow this stack long before the
// chain's end, where on the main thread's 8 MiB it would need hundreds of
// thousands of levels (and as many seconds under the sanitizers).
// Header-only; for tests only.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace quon::testing {

inline constexpr size_t SMALL_STACK_BYTES = 512 * 1024;

// Calls `body` on a new thread with a stack of `bytes` and waits for it.
// gtest's EXPECT_* report from that thread as from the test's own.
inline void run_on_small_stack(const std::function<void()>& body, size_t bytes = SMALL_STACK_BYTES) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto start = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed: " + std::to_string(rc));
  pthread_join(thread, nullptr);
}

}  // namespace quon::testing
