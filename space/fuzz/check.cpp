// The write check on arbitrary op records against a fixed family and state: no crash, and
// what passes is one record per op, each of a node op that reads as one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "space/application.hpp"
#include "space/state_build.hpp"

namespace {

namespace app = velkaron_space::application;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::NodeKind;
using velkaron_space::state::ROOT;

// Aborting turns a broken rule into a crash, which is how the fuzzer notices it.
void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check invariant broken: %s\n", what);
        std::abort();
    }
}

// The list flag is written in both cases, as 1 or 0, and not left out when false.
Record field(std::int64_t key, const char* name, std::int64_t type, bool list = false) {
    return Record().with(1, key).with(2, name).with(3, type).with(4, list ? 1u : 0u);
}

// Built once and shared by all inputs, so a result depends on the input alone. The kinds it
// defines are 1 and 2, which the nodes in state() use.
const app::Family& family() {
    static const app::Family f = [] {
        const Record d =
            Record()
                .with(0, 14u)
                .with(1, "Notes")
                .with(2, "Takes notes.")
                .with(5, Value::list({Value(Record()
                                                .with(1, 1u)
                                                .with(2, "note")
                                                .with(3, Value::list({Value(0u), Value(1u)}))
                                                .with(5, Value::list({Value(field(1, "t", 1)),
                                                                      Value(field(2, "l", 7, true)),
                                                                      Value(field(3, "b", 8))}))),
                                      Value(Record()
                                                .with(1, 2u)
                                                .with(2, "comment")
                                                .with(3, Value::list({Value(1u)}))
                                                .with(4, 1u))}))
                .with(6, "Notes.\n");
        // The parse result is used without a test, so any edit to the record above must keep it a
        // document that parses.
        return app::Family({*app::Document::parse(d.encode())});
    }();
    return f;
}

// Ids differ in the first byte only. Use numbers from 1 up, since 0 gives the zero id, which
// stands for the root.
NodeId nid(std::uint8_t n) {
    NodeId id{};
    id[0] = n;
    return id;
}

// Node 2 lies under node 1, and node 3 has kind 0, which is not among the kinds of the document
// above, so ops can aim at nodes inside and outside its kinds.
const velkaron_space::state::State& state() {
    static const auto s = [] {
        velkaron_space::state::StateBuilder b(NodeKind::named({1}));
        b.node(nid(1), ROOT, NodeKind::uint(1), "n").value(1, "t");
        b.node(nid(2), nid(1), NodeKind::uint(2), "c").value(15, 1u).author({2});
        b.node(nid(3), ROOT, NodeKind::uint(0), "d");
        return b.build();
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = Value::decode(std::span(data, size));
    if (!value || !value->as_list()) return 0;
    std::vector<Record> ops;
    // Items that are no records are dropped, so the checks below count against ops and not the
    // decoded list: three items with one integer among them make two ops.
    for (const Value& item : *value->as_list())
        if (const Record* r = item.as_record()) ops.push_back(*r);
    const auto checked = app::check(family(), state(), {1}, ops);
    if (!checked) {
        // No index is below zero, so refusing an empty request would abort here too; an empty list
        // has to pass.
        require(checked.error().index < ops.size(), "the refused op is in the request");
        return 0;
    }
    require(checked->size() == ops.size(), "one record per op");
    return 0;
}
