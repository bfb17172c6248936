#pragma once
// How the programs (the daemon and the benchmarks) set up the C allocator, called once at the
// start of main before other threads run. The libraries never call it: they stay neutral to
// whichever allocator the program runs on.

namespace velkaron_platform::allocator {

// glibc by default trims the heap whenever 128 KiB lie free at its top, and gives buffers of
// 128 KiB or more their own mappings; a program that makes and drops 64 KiB entries and 256 KiB
// chunks then faults the same pages in and hands them back on every one. This keeps buffers up
// to 4 MiB on the heap (a blob reply of 16 chunks and the stream buffers that carry it: made
// and dropped per reply as mappings, their faults and unmaps queue every thread of the process
// on its one memory-map lock) and its top until 8 MiB lie free (a bound on memory held past a
// peak, never a rise of the peak). Elsewhere than glibc it does nothing.
void tune() noexcept;

}  // namespace velkaron_platform::allocator
