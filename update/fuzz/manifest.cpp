// Manifest text from outside: no crash, and every manifest that parses
// renders to a text that parses back to it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "update/manifest.hpp"

namespace fuzz_update_manifest {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "manifest disagreement: %s\n", what);
    std::abort();
}

}  // namespace fuzz_update_manifest

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkaron_update::manifest::Manifest;
    auto parsed = Manifest::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    fuzz_update_manifest::require(!parsed->artifacts.empty(), "no artifacts");
    auto again = Manifest::parse(parsed->render());
    fuzz_update_manifest::require(again.has_value(), "its rendering does not parse");
    fuzz_update_manifest::require(*again == *parsed, "its rendering reads differently");
    return 0;
}
