// Settings texts from outside: no crash, and an accepted source is trimmed
// and never empty.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "update/config.hpp"
#include "update/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto got = velkaron_update::config::UpdateConfig::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (got && got->source && (got->source->empty() || velkaron_update::text::trim(*got->source) != *got->source)) {
        std::fprintf(stderr, "a source kept its white space or is empty\n");
        std::abort();
    }
    return 0;
}
