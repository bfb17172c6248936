#include "platform/allocator.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>  // defines __GLIBC__ where glibc is the C library
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>

// glibc's own entry points, which malloc, free and mallopt are aliases of: they reach glibc's
// heap even where another allocator stands in front of malloc (a sanitizer's, in the tests).
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* block);
extern "C" int __libc_mallopt(int param, int value);
#endif

namespace velkaron_platform::allocator {

#if defined(__GLIBC__)
namespace {

constexpr int trim_threshold = 8 << 20;
constexpr int top_pad = 1 << 20;
constexpr int arena_max = 4;
// The smallest free that has glibc look at an extra arena's top.
constexpr std::size_t trimming_free = 64 << 10;

// Set once tune() has bounded the arenas: without that bound, new threads would be given new
// arenas, so the touch below would make arenas rather than reach the old ones.
constinit std::atomic<bool> tuned{false};

}  // namespace
#endif

void tune() noexcept {
#if defined(__GLIBC__)
    // Setting the mmap threshold also stops glibc from moving both thresholds by itself.
    bool set = __libc_mallopt(M_MMAP_THRESHOLD, 4 << 20) == 1;
    set = __libc_mallopt(M_TRIM_THRESHOLD, trim_threshold) == 1 && set;
    set = __libc_mallopt(M_TOP_PAD, top_pad) == 1 && set;
    set = __libc_mallopt(M_ARENA_MAX, arena_max) == 1 && set;
    tuned.store(set, std::memory_order_release);
#endif
}

namespace {

// The process's resident bytes (/proc/self/statm), 0 where it cannot be read.
std::size_t resident_bytes() noexcept {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page > 0 ? page : 4096);
}

#if defined(__GLIBC__)

// A chain of short threads: each makes one free of `trimming_free` bytes in the arena glibc
// gives it, then starts the next and waits for it. Every thread before is still alive while
// the next takes its arena, so none has handed its arena back for the next to take, and the
// caller waits once, for the first: an idle daemon's give-back costs its thread one wakeup,
// not one for each thread started.
bool start_touch(pthread_t& thread, std::intptr_t left) noexcept;

void* touch_arena(void* left_here) {
    const auto left = reinterpret_cast<std::intptr_t>(left_here);
    if (void* block = __libc_malloc(trimming_free)) __libc_free(block);
    pthread_t next;
    if (left > 1 && start_touch(next, left - 1)) pthread_join(next, nullptr);
    return nullptr;
}

// Starts a touch thread with every signal blocked, a small stack where that is allowed.
bool start_touch(pthread_t& thread, std::intptr_t left) noexcept {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    void* const arg = reinterpret_cast<void*>(left);
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstacksize(&attr, 256 << 10) == 0)
            started = pthread_create(&thread, &attr, touch_arena, arg) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) started = pthread_create(&thread, nullptr, touch_arena, arg) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// Has every extra arena cut its free top down to the pad, for a moment lowering the threshold
// that free compares the top with.
void trim_arena_tops() noexcept {
    // One at a time: each lowers and restores the one threshold the process shares.
    static std::mutex giving;
    const std::lock_guard one(giving);
    if (__libc_mallopt(M_TRIM_THRESHOLD, top_pad) != 1) return;
    pthread_t first;
    if (start_touch(first, 2 * arena_max)) pthread_join(first, nullptr);
    (void)__libc_mallopt(M_TRIM_THRESHOLD, trim_threshold);
}

#endif

}  // namespace

std::size_t give_back() noexcept {
#if defined(__GLIBC__)
    const std::size_t before = resident_bytes();
    malloc_trim(0);
    if (tuned.load(std::memory_order_acquire)) trim_arena_tops();
    const std::size_t after = resident_bytes();
    return before > after ? before - after : 0;
#else
    return 0;
#endif
}

}  // namespace velkaron_platform::allocator
