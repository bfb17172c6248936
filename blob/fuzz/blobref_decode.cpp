// BlobRef::decode on arbitrary bytes: no crash, levels never above 8, and
// every accepted reference encodes back to one that reads the same.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "blob/reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto ref = velkaron_blob::reference::BlobRef::decode(std::span(data, size));
    if (!ref) {
        (void)ref.error().message();
        return 0;
    }
    if (ref->levels > velkaron_blob::reference::MAX_LEVELS) {
        std::fprintf(stderr, "accepted levels %llu\n", static_cast<unsigned long long>(ref->levels));
        std::abort();
    }
    auto again = velkaron_blob::reference::BlobRef::decode(ref->encode());
    if (!again || !(*again == *ref)) {
        std::fprintf(stderr, "an accepted reference does not read back\n");
        std::abort();
    }
    (void)ref->debug();
    return 0;
}
