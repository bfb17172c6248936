// seen-policies.json from any bytes: what reads as policies writes back to
// text that reads as the same policies, byte for byte once written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velkarond/contacts/policies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkarond::contacts;
    const auto seen = read_seen(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string written = write_seen(seen);
    const auto again = read_seen(written);
    if (again != seen) std::abort();
    if (write_seen(again) != written) std::abort();
    return 0;
}
