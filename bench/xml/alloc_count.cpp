/*
 * Defines the C allocation functions on top of glibc's __libc_ entry points and keeps a running
 * total of usable bytes with its highest value. New blocks pass through counted, released ones
 * through uncount, and both leave the totals alone while g_on is false. The functions in
 * quorv::bench switch the counting and read the same atomics.
 */
#include "alloc_count.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<bool> g_on{false};
std::atomic<size_t> g_in_use{0};
std::atomic<size_t> g_peak{0};

void* counted(void* p) {
  if (p != nullptr && g_on.load(std::memory_order_relaxed)) {
    // fetch_add returns the old total, so the size is added again: 100 in use plus a 24-byte block
    // gives 124.
    size_t now = g_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    size_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once the stored peak is at least now.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}

// Must run before the block is released, because the size is read from the live block.
void uncount(void* p) {
  if (p != nullptr && g_on.load(std::memory_order_relaxed)) g_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(size_t n) { return counted(__libc_malloc(n)); }
void* calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void* realloc(void* p, size_t n) {
  uncount(p);
  return counted(__libc_realloc(p, n));
}
void free(void* p) {
  uncount(p);
  __libc_free(p);
}
void* memalign(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
void* aligned_alloc(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = counted(__libc_memalign(align, n));
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

}  // extern "C"

namespace quorv::bench {

void heap_counting(bool on) { g_on.store(on, std::memory_order_relaxed); }
size_t heap_in_use() { return g_in_use.load(std::memory_order_relaxed); }
void heap_reset_peak() { g_peak.store(g_in_use.load(std::memory_order_relaxed), std::memory_order_relaxed); }
size_t heap_peak() { return g_peak.load(std::memory_order_relaxed); }

}  // namespace quorv::bench
