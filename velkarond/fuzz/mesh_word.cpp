// Mesh words from any datagram: what decodes encodes back to the same bytes,
// holds at most 64 entries, and narrows to known ids without growing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velkarond/calls/mesh_word.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkarond::mesh;
    const auto word = Word::decode({data, size});
    if (!word) return 0;
    if (word->haves.size() > Word::most_haves) std::abort();
    const auto bytes = word->encode();
    if (!std::equal(bytes.begin(), bytes.end(), data, data + size)) std::abort();
    std::map<Id, DeviceKey> ids;
    for (const auto& id : word->voices())
        if (id[0] % 2 == 0) ids.emplace(id, DeviceKey{});
    const auto only = word->only(ids);
    if (only) {
        if (only->haves.size() > word->haves.size()) std::abort();
        for (const auto& id : only->voices())
            if (!ids.contains(id)) std::abort();
    } else if (word->kind == Word::Kind::Haves) {
        std::abort();
    }
    return 0;
}
