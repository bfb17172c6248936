#pragma once
// Counts the program's C++ heap allocations (every operator new) and its peak resident memory,
// so a benchmark can print allocations per entry or per packet beside its times. Include it in
// exactly one file of a benchmark program: it replaces the global operator new and delete. The
// allocations go on to malloc, whichever allocator the program runs on; what C code (libc,
// Asio's aligned_alloc) asks of malloc directly is not counted.

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velkaron_bench::alloc_count {

// Allocations of this size or more are counted apart: the per-entry and per-chunk buffers.
inline constexpr std::size_t LARGE = 16 * 1024;

struct Counts {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
    std::uint64_t large = 0;
};

inline std::atomic<std::uint64_t> calls{0};
inline std::atomic<std::uint64_t> bytes{0};
inline std::atomic<std::uint64_t> large{0};

inline Counts now() {
    return {calls.load(std::memory_order_relaxed), bytes.load(std::memory_order_relaxed),
            large.load(std::memory_order_relaxed)};
}

inline Counts since(const Counts& start) {
    const Counts n = now();
    return {n.calls - start.calls, n.bytes - start.bytes, n.large - start.large};
}

// The process's peak resident set so far, in KiB.
inline long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

inline void note(std::size_t size) {
    calls.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(size, std::memory_order_relaxed);
    if (size >= LARGE) large.fetch_add(1, std::memory_order_relaxed);
}

inline void* take(std::size_t size) {
    note(size);
    return std::malloc(size == 0 ? 1 : size);
}

inline void* take_aligned(std::size_t size, std::align_val_t align) {
    note(size);
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment.
    return std::aligned_alloc(a, ((size == 0 ? 1 : size) + a - 1) / a * a);
}

// Out of line: inlined into a delete, free of what a new returned reads to the compiler as a
// mismatched pair.
[[gnu::noinline]] inline void give(void* p) noexcept {
    std::free(p);
}

}  // namespace velkaron_bench::alloc_count

void* operator new(std::size_t size) {
    if (void* p = velkaron_bench::alloc_count::take(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return velkaron_bench::alloc_count::take(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return velkaron_bench::alloc_count::take(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = velkaron_bench::alloc_count::take_aligned(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return operator new(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return velkaron_bench::alloc_count::take_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return velkaron_bench::alloc_count::take_aligned(size, align);
}
void operator delete(void* p) noexcept {
    velkaron_bench::alloc_count::give(p);
}
void operator delete[](void* p) noexcept {
    velkaron_bench::alloc_count::give(p);
}
void operator delete(void* p, std::size_t) noexcept {
    velkaron_bench::alloc_count::give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    velkaron_bench::alloc_count::give(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    velkaron_bench::alloc_count::give(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    velkaron_bench::alloc_count::give(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    velkaron_bench::alloc_count::give(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    velkaron_bench::alloc_count::give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    velkaron_bench::alloc_count::give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    velkaron_bench::alloc_count::give(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    velkaron_bench::alloc_count::give(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    velkaron_bench::alloc_count::give(p);
}
