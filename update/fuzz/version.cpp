// Version texts from outside: no crash, the order is a total order that
// agrees with equality, and build metadata changes nothing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkaron_update::version::Version;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Two texts split at the first NUL.
    const auto nul = text.find('\0');
    const std::string_view a = text.substr(0, nul);
    const std::string_view b = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    auto va = Version::parse(a);
    auto vb = Version::parse(b);
    if (va) {
        auto with_build = Version::parse(std::string(a.substr(0, a.find('+'))) + "+fuzz");
        if (!with_build || *with_build != *va) {
            std::fprintf(stderr, "build metadata changed a version\n");
            std::abort();
        }
    }
    if (va && vb) {
        const auto ab = *va <=> *vb;
        const auto ba = *vb <=> *va;
        if ((ab < 0) != (ba > 0) || (ab == 0) != (*va == *vb) || (ab == 0) != (ba == 0)) {
            std::fprintf(stderr, "the order is not antisymmetric\n");
            std::abort();
        }
    }
    return 0;
}
