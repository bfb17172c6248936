// BlobReply::decode on arbitrary bytes: no crash; an accepted reply round-trips, and verified
// keeps only items whose bytes hash to their id.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "blob/convergent.hpp"
#include "sync/blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = velkaron_sync::blob::BlobReply::decode(std::span(data, size));
    if (!r) {
        (void)r.error().message();
        return 0;
    }
    auto again = velkaron_sync::blob::BlobReply::decode(r->encode());
    if (!again || !(*again == *r)) std::abort();
    for (const auto& [id, bytes] : velkaron_sync::blob::BlobReply::verified(std::move(*r)))
        if (velkaron_blob::object_id(bytes) != id) std::abort();
    return 0;
}
