// Stream messages on arbitrary bytes: the kind, then the fields of that kind's record.
#include "interface/fuzz/check.hpp"
#include "interface/tests/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkaron_interface;
    using namespace velkaron_interface::test_schema;
    std::span<const std::uint8_t> m(data, size);
    velkaron_encoding::codec::Cursor c(m);
    // The walk is shared: kind_of takes key 0 from it, and read_stream_fields later goes on from
    // where it stopped, so the kind must be read first.
    auto w = typed::Walk::open(c);
    auto kind = typed::kind_of(w);
    auto decoded = typed::stream_record(m);
    if (!kind) {
        fuzz::settled_text(m, typed::settled(m, kind.error()));
        return 0;
    }
    if (decoded) fuzz::require(decoded->kind == *kind, "the two forms read different kinds");
    const auto* entry = by_number(EVENTS, *kind);
    // A kind without a row in EVENTS is a valid outcome, and no fields can be read without an
    // entry.
    if (!entry) return 0;
    // The fields of Changed are tried for whichever entry was found.
    auto changed = typed::read_stream_fields<Changed>(w, *entry, m);
    if (!changed) {
        fuzz::settled_text(m, changed.error());
        return 0;
    }
    auto again = typed::stream_message(*entry, *changed);
    fuzz::require(typed::stream_record(again).has_value(), "a written stream message does not read");
    return 0;
}
