// guarding.json from any bytes: what reads writes back to text that reads
// as the same record, and a file in the written form saves back byte for
// byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velkarond/guardians/seen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkarond::guardians;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto seen = read_seen(text);
    const std::string written = write_seen(seen);
    const auto again = read_seen(written);
    if (again != seen) std::abort();
    if (write_seen(again) != written) std::abort();
    if (text == written && write_seen(seen) != text) std::abort();
    return 0;
}
