#pragma once
// How the programs (the daemon and the benchmarks) set up the C allocator, called once at the
// start of main before other threads run. The libraries never call it: they stay neutral to
// whichever allocator the program runs on.

#include <cstddef>

namespace velkaron_platform::allocator {

// glibc by default trims the heap whenever 128 KiB lie free at its top, and gives buffers of
// 128 KiB or more their own mappings; a program that makes and drops 64 KiB entries and 256 KiB
// chunks then faults the same pages in and hands them back on every one. This keeps buffers up
// to 4 MiB on the heap (a blob reply of 16 chunks and the stream buffers that carry it: made
// and dropped per reply as mappings, their faults and unmaps queue every thread of the process
// on its one memory-map lock) and its top until 8 MiB lie free (a bound on memory held past a
// peak, never a rise of the peak). That bound holds for each of glibc's arenas, and glibc gives
// threads up to eight arenas a core: a daemon whose many threads each took a turn at a burst of
// work kept some 5 MiB free in each of 22 arenas, over half its resident size, which a fresh
// start on the same data did not hold. So the arenas are at most four, and the bound is 32 MiB
// in all. Not two: the threads' own caches hold only a few blocks of each size, and the threads
// a start keeps busy (one taking entries in, one opening them ahead) then shared an arena in
// about half the starts, waiting on its lock tens of thousands of times; four keep them apart
// on a machine of two cores. Elsewhere than glibc it does nothing.
void tune() noexcept;

// Hands the free pages inside the heap back to the system (glibc's top trim only returns what
// lies free at the top): what a burst of work left free then costs address space only, not
// resident memory. It walks every free chunk under the arenas' locks, some milliseconds for a
// heap of a hundred MiB, so a program calls it now and then, after work, not per operation.
// glibc's malloc_trim trims the top of the main heap alone; an extra arena's top is cut only
// by a free of 64 KiB or more into that arena, and only past the trim threshold, so the three
// extra arenas kept up to 8 MiB each resident after a burst (a daemon held 17-25 MiB there
// running, under 2 MiB after a restart on the same data). So, once tune() has bounded the
// arenas, the give-back lowers the threshold to the top pad for a moment and starts a chain of
// eight short threads, each freeing 64 KiB in the arena glibc gives it and then starting the
// next while it lives on: free arenas first, then the others in turn, so each arena is most likely reached (one missed goes at the
// next give-back); then the threshold is 8 MiB again, so what a reply makes and drops between
// give-backs stays on the heap as before. Where glibc gives no arena this way, or a thread or
// the setting is refused, nothing is cut and nothing else changes. Answers the bytes the
// process's resident size fell by meanwhile. Elsewhere than glibc it does nothing and answers
// 0.
std::size_t give_back() noexcept;

}  // namespace velkaron_platform::allocator
