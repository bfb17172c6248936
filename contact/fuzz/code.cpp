// Pairing codes as typed: what parses displays as a code that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "contact/code.hpp"

using velkaron_contact::code::PairingCode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto c = PairingCode::parse(text);
    if (c) {
        auto again = PairingCode::parse(c->to_string());
        if (!again || *again != *c || c->channel() >= 1000) std::abort();
    }
    return 0;
}
