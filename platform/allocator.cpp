#include "platform/allocator.hpp"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velkaron_platform::allocator {

void tune() noexcept {
#if defined(__GLIBC__)
    // Setting the mmap threshold also stops glibc from moving both thresholds by itself.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_TOP_PAD, 1 << 20);
    mallopt(M_ARENA_MAX, 4);
#endif
}

void give_back() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace velkaron_platform::allocator
