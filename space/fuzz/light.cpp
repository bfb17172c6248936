// The light holder's file on arbitrary bytes: no crash, and what reads back writes bytes that
// read back to the same parts and write the same bytes again.

#include "space/light.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

void light_holds(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "light file invariant broken: %s\n", what);
        std::abort();
    }
}

const velkaron_space::entry::Id32 SPACE{0x5a, 0xce};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkaron_space::space::LightParts;
    auto parts = LightParts::decode(std::span<const std::uint8_t>(data, size), SPACE);
    if (!parts) {
        (void)parts.error().message();
        return 0;
    }
    for (const auto& s : parts->skeletons) light_holds(s.is_skeleton(), "a skeleton reads back");
    const std::vector<std::uint8_t> written = parts->encode();
    auto again = LightParts::decode(written, SPACE);
    light_holds(again.has_value(), "written parts read back");
    light_holds(*again == *parts, "parts survive a write and a read");
    light_holds(again->encode() == written, "the writer is deterministic");
    return 0;
}
