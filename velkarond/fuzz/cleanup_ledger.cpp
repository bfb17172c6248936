// old-versions.json from any bytes: what reads writes back to text that reads
// as the same ledger, byte for byte once written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velkarond/files/cleanup/cleanup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkarond::cleanup::Ledger;
    const auto read = Ledger::read(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string written = read.text();
    const auto again = Ledger::read(written);
    if (again != read) std::abort();
    if (again.text() != written) std::abort();
    return 0;
}
