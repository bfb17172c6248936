// The schema's readers of outside input on arbitrary bytes: the request found by key 0 and
// every argument reader, then the stream readers, from bytes and from the decoded record.
// Whatever reads must write back to bytes that read the same.
#include "encoding/value.hpp"
#include "interface/fuzz/check.hpp"
#include "interface/table/bridge.hpp"
#include "interface/table/requests.hpp"
#include "interface/table/streams.hpp"

namespace {

using namespace velkaron_interface;
namespace fz = velkaron_interface::fuzz;

// Feeds the message straight to the argument reader of A without looking at which request key 0
// names. A type that is not a TypedRecord compiles to an empty body, which lets the macro be
// expanded for table rows with such types too.
template <class A>
void args(std::span<const std::uint8_t> m) {
    if constexpr (typed::TypedRecord<A>) {
        auto a = typed::Ask<A>::read_request(m);
        if (!a) {
            fz::require(a.error().status == 2, "an argument refusal without status 2");
            fz::settled_text(m, a.error().message);
            return;
        }
        fz::require(velkaron_encoding::codec::check_record(m).has_value(),
                    "read bytes that are not canonical");
        auto again = typed::Ask<A>::encode(*a);
        fz::require(again.has_value(), "read arguments do not encode");
        auto back = typed::Ask<A>::read_request(*again);
        fz::require(back && *back == *a, "written arguments read differently");
    }
}

// Takes the six columns of a table row and uses Args alone; the names message `m` must be in scope
// where it expands.
#define FUZZ_ARGS(number, name, CONSTANT, paging, Args, Reply) args<table::Args>(m);

// A reader has three outcomes: a refusal with its text, a successful reading that holds nothing,
// and a message. Both the byte reader and the tree reader must reach the same one whenever the
// bytes read.
template <class E>
void stream(std::span<const std::uint8_t> m) {
    auto e = E::read(m);
    if (!e) return fz::settled_text(m, e.error());
    auto record = velkaron_encoding::value::Record::decode(m);
    fz::require(record.has_value(), "a stream message read from bytes that do not decode");
    auto tree = E::read_tree(*record);
    // The outer has_value is the success of the tree reader; the inner ones tell whether a message
    // was found, and must match.
    fz::require(tree.has_value() && tree->has_value() == e->has_value(),
                "the two stream readers disagree");
    // With nothing found there is nothing to compare or write, and the double dereferences below
    // need a message on both sides.
    if (!e->has_value()) return;
    fz::require(**tree == **e, "the two stream readers read differently");
    auto back = E::read((*e)->message());
    fz::require(back && back->has_value() && **back == **e, "a written stream message reads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> m(data, size);
    auto entry = request_of(table::REQUESTS, m);
    // A refused request does not end the run: the readers below get the same bytes whether or not
    // an entry was found.
    if (!entry) {
        fz::require(entry.error().status == 2 || entry.error().status == 3, "a refusal of another status");
        fz::require(!entry.error().message.empty(), "a refusal without a text");
    }
    VELKARON_TABLE_REQUESTS(FUZZ_ARGS)
    stream<table::Event>(m);
    stream<table::Frame>(m);
    stream<table::BridgeAsks>(m);
    stream<table::BridgeSays>(m);
    return 0;
}
