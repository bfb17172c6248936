#include "platform/allocator.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
// glibc's heap itself, as the give-back reaches it, where a sanitizer's allocator stands in
// front of malloc.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* block);
#endif

namespace {

using namespace velkaron_platform;

#if defined(__GLIBC__)

// The bytes of [from, to) that are resident.
std::size_t resident_in(std::uintptr_t from, std::uintptr_t to) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    from &= ~(page - 1);
    std::vector<unsigned char> pages((to - from + page - 1) / page);
    if (::mincore(reinterpret_cast<void*>(from), to - from, pages.data()) != 0) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(pages, [](unsigned char p) { return p & 1; })) * page;
}

// A thread that, each time it is asked, fills its own arena with 6 MiB in pieces of 64 KiB
// and frees them: they join the arena's top, under the trim threshold, so glibc keeps them.
// It lives between the rounds, as a daemon's pool threads do, keeping its arena.
class Filler {
public:
    Filler() : thread_([this] { loop(); }) {}
    ~Filler() {
        {
            const std::lock_guard held(lock_);
            stop_ = true;
        }
        moved_.notify_all();
        thread_.join();
    }

    // The span the pieces lay in, once they are freed.
    std::pair<std::uintptr_t, std::uintptr_t> fill() {
        std::unique_lock held(lock_);
        const int round = ++asked_;
        moved_.notify_all();
        moved_.wait(held, [&] { return done_ == round; });
        return span_;
    }

private:
    static constexpr std::size_t piece = 64 << 10, pieces = 96;

    void loop() {
        std::vector<void*> blocks;
        blocks.reserve(pieces);
        std::unique_lock held(lock_);
        for (;;) {
            moved_.wait(held, [&] { return stop_ || asked_ > done_; });
            if (stop_) return;
            for (std::size_t k = 0; k < pieces; ++k) {
                void* block = __libc_malloc(piece);
                ASSERT_NE(block, nullptr);
                std::memset(block, 1, piece);
                blocks.push_back(block);
            }
            const auto [low, high] = std::ranges::minmax(blocks);
            span_ = {reinterpret_cast<std::uintptr_t>(low), reinterpret_cast<std::uintptr_t>(high) + piece};
            for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) __libc_free(*it);
            blocks.clear();
            done_ = asked_;
            moved_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable moved_;
    int asked_ = 0, done_ = 0;
    bool stop_ = false;
    std::pair<std::uintptr_t, std::uintptr_t> span_;
    std::thread thread_;
};

// glibc trims only the main heap's top in malloc_trim; another arena's free top stays resident
// up to the trim threshold. The give-back returns it, and a later burst under the threshold is
// kept on the heap again, as between give-backs.
TEST(Allocator, GiveBackReturnsTheFreeTopOfAnotherThreadsArena) {
    allocator::tune();
    Filler filler;
    auto [low, high] = filler.fill();
    ASSERT_GE(resident_in(low, high), std::size_t{5} << 20);
    (void)allocator::give_back();
    EXPECT_LE(resident_in(low, high), std::size_t{2} << 20);

    std::tie(low, high) = filler.fill();
    EXPECT_GE(resident_in(low, high), std::size_t{5} << 20);
}

#endif

}  // namespace
