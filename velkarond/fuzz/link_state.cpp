// The link.json reader over any bytes: it never fails badly, and whatever it
// takes is written back as a file that reads to the same counters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velkarond/hub/link_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = velkarond::daemon::parse_link_state(text);
    if (!state) return 0;
    const auto again = velkarond::daemon::parse_link_state(velkarond::daemon::encode_link_state(*state));
    if (!again || *again != *state) std::abort();
    return 0;
}
