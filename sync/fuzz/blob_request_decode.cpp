// BlobRequest::decode on arbitrary bytes: no crash, never more than 64 ids, and an accepted
// request encodes to one that reads the same.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "sync/blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = velkaron_sync::blob::BlobRequest::decode(std::span(data, size));
    if (!r) {
        (void)r.error().message();
        return 0;
    }
    if (r->ids.size() > velkaron_sync::blob::MAX_IDS) std::abort();
    auto again = velkaron_sync::blob::BlobRequest::decode(r->encode());
    if (!again || !(*again == *r)) std::abort();
    return 0;
}
