// Message::decode on arbitrary bytes: no crash, and every accepted message encodes to one that
// reads back the same.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "sync/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = velkaron_sync::message::Message::decode(std::span(data, size));
    if (!m) {
        (void)m.error().message();
        (void)m.error().debug();
        return 0;
    }
    auto again = velkaron_sync::message::Message::decode(m->encode());
    if (!again || !(*again == *m)) {
        std::fprintf(stderr, "an accepted message does not read back\n");
        std::abort();
    }
    if (const auto* t = m->turn(); t && t->symbols) {
        if (velkaron_sync::message::symbols_of(t->symbols->packed).size() != t->symbols->number) std::abort();
    }
    return 0;
}
