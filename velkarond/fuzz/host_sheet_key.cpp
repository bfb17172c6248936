// Recovery-sheet key texts of any bytes: reading never fails badly, and a
// key that reads comes back from its printed form and reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velkarond/host/sheet_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto key = velkarond::host::read_sheet_key(text)) {
        const std::string printed = velkarond::host::sheet_key(*key);
        if (printed.size() != 69) std::abort();
        if (velkarond::host::read_sheet_key(printed) != key) std::abort();
    }
    if (size == 32) {
        std::array<std::uint8_t, 32> key{};
        std::copy_n(data, 32, key.begin());
        if (velkarond::host::read_sheet_key(velkarond::host::sheet_key(key)) != key) std::abort();
    }
    return 0;
}
