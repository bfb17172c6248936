// riblt::unpack on arbitrary bytes: no crash, and what unpacks packs back to the same bytes
// (the shortest varint form makes the packed form unique).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "sync/riblt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto symbols = velkaron_sync::riblt::unpack(in);
    auto count = velkaron_sync::riblt::count_packed(in);
    if (symbols.has_value() != count.has_value()) std::abort();
    if (!symbols) return 0;
    if (*count != symbols->size()) std::abort();
    const auto packed = velkaron_sync::riblt::pack(*symbols);
    if (!std::equal(packed.begin(), packed.end(), in.begin(), in.end())) {
        std::fprintf(stderr, "unpacked symbols do not pack back\n");
        std::abort();
    }
    return 0;
}
