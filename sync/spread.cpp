/*
 * Cuts an id, or its keyed hash under a salt, to 64 bits; unsalted, the numbers follow id order,
 * the first byte weighing most.
 */
#include "sync/spread.hpp"

#include "crypto/derive.hpp"

namespace velkaron_sync::spread {

std::uint64_t rank(const std::optional<Id>& salt, const Id& id) {
    std::uint64_t v = 0;
    if (salt) {
        const auto h = velkaron_crypto::derive::keyed_hash(*salt, id);
        for (int i = 7; i >= 0; --i) v = (v << 8) | h[static_cast<std::size_t>(i)];
    } else {
        for (int i = 0; i < 8; ++i) v = (v << 8) | id[static_cast<std::size_t>(i)];
    }
    return v;
}

}  // namespace velkaron_sync::spread
