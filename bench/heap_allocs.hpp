// Counts the process's ordinary heap allocations, for benchmarks that report
// allocations per operation: `g_heap_allocs` goes up by one on every global
// operator new (plain and aligned).
//
// The header replaces the global operator new and delete, so exactly one file
// of a benchmark executable includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<uint64_t> g_heap_allocs{0};

namespace quon_bench_detail {
// Out of line, so that the compiler does not pair operator new with free.
[[gnu::noinline]] inline void release(void* p) noexcept { std::free(p); }
}  // namespace quon_bench_detail

void* operator new(std::size_t n) {
  g_heap_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  g_heap_allocs.fetch_add(1, std::memory_order_relaxed);
  const size_t al = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) & ~(al - 1))) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { quon_bench_detail::release(p); }
void operator delete(void* p, std::size_t) noexcept { quon_bench_detail::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { quon_bench_detail::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { quon_bench_detail::release(p); }
