// Application documents on arbitrary bytes: no crash; a document that parses keeps its bytes
// and id, and its node reads back through a family.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "space/application.hpp"

namespace {

namespace app = velkaron_space::application;

void document_holds(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "document invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto d = app::Document::parse(bytes);
    if (!d) {
        document_holds(d.error().starts_with("a malformed application document: "),
                       "refusal prefix");
        return 0;
    }
    document_holds(d->id == app::name_of(bytes), "the id is the hash of the bytes");
    document_holds(std::ranges::equal(d->bytes, bytes), "the bytes are kept");
    document_holds(app::words_ok(d->words), "the words obey the rules");
    (void)app::document_node(*d);
    const app::Family family({*d});
    for (const app::KindDef& k : d->kinds) {
        const app::Known* known = family.known(velkaron_space::entry::NodeKind::uint(k.number));
        document_holds(known && known->number == k.number, "every kind is known");
    }
    return 0;
}
