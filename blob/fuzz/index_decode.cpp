// Index::decode on arbitrary bytes: no crash, and every accepted node
// encodes back to a record that reads as the same node.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "blob/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto node = velkaron_blob::index::Index::decode(std::span(data, size));
    if (!node) {
        (void)node.error().message();
        (void)node.error().debug();
        return 0;
    }
    if (node->entries.empty() || node->entries.size() > velkaron_blob::index::MAX_ENTRIES) {
        std::fprintf(stderr, "accepted a node of %zu entries\n", node->entries.size());
        std::abort();
    }
    auto again = velkaron_blob::index::Index::decode(node->encode());
    if (!again || !(*again == *node)) {
        std::fprintf(stderr, "an accepted node does not read back\n");
        std::abort();
    }
    (void)node->covered();
    return 0;
}
