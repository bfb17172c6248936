// The resolved.json reader over any bytes: it never fails badly, and what it
// takes is written back as a file that reads to the same answers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velkarond/peers/resolved.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto answers = velkarond::resolved::parse(text);
    if (!answers) return 0;
    const auto again = velkarond::resolved::parse(velkarond::resolved::encode(*answers));
    if (!again || *again != *answers) std::abort();
    return 0;
}
