// The notes of a one-to-one call's picture channel from any datagram: a
// camera note is exactly two bytes and a viewport note five, never both,
// and what they read is what the bytes say.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velkarond/calls/live.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> d(data, size);
    const auto camera = velkarond::calls::camera_note(d);
    const auto viewport = velkarond::calls::viewport_note(d);
    if (camera && viewport) std::abort();
    if (camera && (size != 2 || d[0] != 3 || camera->on != (d[1] == 1))) std::abort();
    if (viewport) {
        if (size != 5 || d[0] != 1 || viewport->width == 0 || viewport->height == 0) std::abort();
        if (viewport->width != (d[1] << 8 | d[2]) || viewport->height != (d[3] << 8 | d[4])) std::abort();
    }
    return 0;
}
