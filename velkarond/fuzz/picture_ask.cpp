// Picture asks from any datagram: what decodes encodes back to the same
// bytes and holds at most 64 entries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velkarond/calls/picture_ask.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkarond::pictures;
    const auto ask = Ask::decode({data, size});
    if (!ask) return 0;
    if (ask->entries.size() > Ask::most_entries) std::abort();
    if (ask->form == Ask::Form::Key && ask->key.level != 1 && ask->key.level != 2) std::abort();
    const auto bytes = ask->encode();
    if (!std::equal(bytes.begin(), bytes.end(), data, data + size)) std::abort();
    return 0;
}
