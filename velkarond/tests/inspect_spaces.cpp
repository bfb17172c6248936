// The inspection views over spaces the core holds in every way: epochs
// known from entries and from waiting sealed entries, kinds and nodes in
// their orders, competing and cleared values, reach nodes, other people's
// logs and the relationship space with them.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "identity/log.hpp"
#include "space/account.hpp"
#include "space/numbers.hpp"
#include "velkarond/inspect/secrets.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/inspect_hub.hpp"

namespace {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using S = typed::Scalar;
using Key32 = std::array<std::uint8_t, 32>;

// Written out here and not taken from the inspect constants, so a change in the wording a client
// sees fails these tests.
const std::string NOTHING = "nothing is at that path";
const std::string HOLDS = "that holds a secret, and secrets are not shown";

// A sealed entry no key here opens: the space keeps it waiting.
Bytes sealed_for(const std::array<std::uint8_t, 16>& epoch, std::size_t ciphertext) {
    namespace field = velkaron_space::numbers::sealed_field;
    // It decodes as a sealed entry, but its nonce and ciphertext are filler. `ciphertext` is a
    // length in bytes, which lets a test go below the 16 bytes of a tag.
    return Record()
        .with(field::KIND, velkaron_space::numbers::SEALED_ENTRY_KIND)
        .with(field::EPOCH, Bytes(epoch.begin(), epoch.end()))
        .with(field::NONCE, Bytes(24, 1))
        .with(field::CIPHERTEXT, Bytes(ciphertext, 2))
        .encode();
}

// The shown form of a value hidden as "secret".
table::InspectValue hidden(std::uint64_t len) {
    // `len` counts the hidden bytes themselves, without their encoding: a 40-byte value gives 40.
    // The other members stay unset, so comparing a whole form with this one also proves that no
    // content came along.
    table::InspectValue out;
    out.t = "secret";
    out.what = "secret";
    out.len = len;
    return out;
}

Key32 sealed_id_of(const Bytes& bytes) {
    auto sealed = velkaron_space::entry::SealedEntry::decode(bytes);
    // Meant for bytes from sealed_for only; there is no id to return for others, so the whole run
    // stops.
    if (!sealed) std::abort();
    return sealed->sealed_id();
}

// Adds to the running hub the id of its own identity and short ways to make a space, write to it
// and find a node by name.
class InspectSpaces : public InspectHub {
  protected:
    void SetUp() override {
        InspectHub::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the next line would use a hub that may not exist.
        if (HasFatalFailure()) return;
        identity = hub->core()->identity->log.id();
    }

    // A space of this identity alone, its genesis carrying the ops.
    Key32 own_space(std::vector<SpaceOp> ops) {
        auto c = hub->core();
        // The space is made for this identity's first key pair, so the hub can open what it writes
        // there.
        std::vector<velkaron_crypto::hybrid::HybridPublicKey> keys{c->identity->key_pairs.front().public_key()};
        // The owner's membership goes in front of the caller's ops, and all of them land in the
        // genesis entry. Nodes a test passes here therefore have position 0.
        ops.insert(ops.begin(),
                   SpaceOp::add_member(identity, static_cast<std::uint32_t>(velkaron_space::numbers::role::OWNER)));
        auto made = c->make_space(NodeKind::uint(2), keys, std::move(ops));
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded, a
        // placeholder id is returned and the test runs on.
        EXPECT_TRUE(made) << made.error().message();
        return made ? *made : Key32{};
    }
    // Gives the first node with that name, so names must be unique within a test's space. A space
    // the core does not hold makes at() throw; a missing name fails the test and returns a default
    // id.
    NodeId node_named(const Key32& space, std::string_view name) {
        auto c = hub->core();
        for (const auto& [id, node] : c->holders.at(space).space->state().nodes())
            if (node.name == name) return id;
        ADD_FAILURE() << "no node " << name;
        return {};
    }
    void write(const Key32& space, std::vector<SpaceOp> ops) {
        auto written = hub->write_and_push(space, std::move(ops));
        // On failure this leaves only write(), and the calling test continues. The ops of one call
        // go into one entry, which the tests use to control positions.
        ASSERT_TRUE(written) << written.error().message();
    }
    // The id follows from the identity alone, so a test can set fields on this node without
    // creating it first.
    NodeId reach() const { return velkaron_space::entry::reach_node_id(identity); }

    Key32 identity{};
};

// Epochs in ascending id, bytes compared unsigned; one known only from a
// waiting sealed entry has no entries and no key. A ciphertext too short
// for its tag weighs no tag.
TEST_F(InspectSpaces, EpochsAndWaitingEntries) {
    const Key32 space = own_space({});
    std::array<std::uint8_t, 16> high{};
    high.fill(7);
    // 0x80 and 0x7f lie on either side of the sign bit. Compared as signed bytes, 0x80 would be
    // -128 and come first; unsigned, it is 128 and comes after 127. All other bytes are equal, so
    // this one decides the order.
    high[0] = 0x80;
    auto low = high;
    low[0] = 0x7f;
    const Bytes short_text = sealed_for(high, 10);
    const Bytes tagged = sealed_for(low, 16);
    {
        auto c = hub->core();
        std::vector<Bytes> batch{short_text, tagged};
        // The batch is accepted although neither entry can be opened; both are kept waiting for a
        // key.
        ASSERT_TRUE(c->ingest_space(space, batch));
        ASSERT_EQ(c->holders.at(space).waiting.size(), 2u);
    }

    table::InspectSpaceArgs s;
    s.space = id_ref(space);
    auto shown = ask<table::InspectSpaceReply>("inspect-space", s);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->pending, 2u);
    // The two waiting entries and the genesis.
    EXPECT_EQ(shown->sealed, 3u);
    ASSERT_TRUE(shown->epochs);
    const auto& epochs = *shown->epochs;
    ASSERT_EQ(epochs.size(), 3u);
    EXPECT_TRUE(std::ranges::is_sorted(epochs, {}, [](const auto& e) { return e.record.id; }));
    // 9 stands for not found, as there are only three epochs. If low is missing, 9 is not less
    // than at_high; if high is missing, 9 is not less than 3. Either way one of the checks after
    // the loop fails.
    std::size_t at_low = 9, at_high = 9;
    for (std::size_t i = 0; i < epochs.size(); ++i) {
        const auto& e = epochs[i].record;
        if (e.id == low) at_low = i;
        if (e.id == high) at_high = i;
        if (e.id == low || e.id == high) {
            EXPECT_EQ(e.entries, 0u);
            EXPECT_FALSE(e.held);
            EXPECT_FALSE(e.started_by);
        } else {
            // The one remaining epoch is the space's own, started by its genesis. A space's id is
            // also its genesis entry's id, which is why started_by is compared with `space`.
            EXPECT_EQ(e.entries, 1u);
            EXPECT_TRUE(e.held);
            ASSERT_TRUE(e.started_by);
            EXPECT_EQ(e.started_by->author, identity);
            EXPECT_EQ(e.started_by->entry, space);
        }
    }
    EXPECT_LT(at_low, at_high);
    EXPECT_LT(at_high, epochs.size());

    table::InspectEntriesArgs e;
    e.space = id_ref(space);
    auto log = ask<table::InspectEntriesReply>("inspect-entries", e);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(log->pending, 2u);
    // The default view counts opened entries, here the genesis alone, and reports the waiting ones
    // separately as pending.
    EXPECT_EQ(log->total, 1u);
    // This view lists everything stored, opened or not, so the two waiting entries and the genesis
    // make three, and pending is left out.
    e.view = "sealed";
    auto stored = ask<table::InspectEntriesReply>("inspect-entries", e);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->entries.size(), 3u);
    EXPECT_FALSE(stored->pending);
    // Every item here must carry a sealed id, since it is read unchecked. The ids depend on
    // content, so the items below are found by id and not by index.
    EXPECT_TRUE(std::ranges::is_sorted(stored->entries, {}, [](const auto& i) { return *i.sealed_id; }));
    struct Weighed {
        Key32 sealed_id;
        std::array<std::uint8_t, 16> epoch;
        std::uint64_t ciphertext, aead;
    };
    // The 10-byte ciphertext is shorter than a tag and weighs 0 for it; the 16-byte one is just
    // long enough and weighs 16.
    for (const Weighed& w : {Weighed{sealed_id_of(short_text), high, 10, 0}, Weighed{sealed_id_of(tagged), low, 16, 16}}) {
        const auto item = std::ranges::find(stored->entries, std::optional(w.sealed_id), &table::InspectEntry::sealed_id);
        ASSERT_NE(item, stored->entries.end());
        EXPECT_EQ(item->epoch, w.epoch);
        EXPECT_EQ(item->weigh.ciphertext, w.ciphertext);
        EXPECT_EQ(item->weigh.aead, w.aead);
        // Entry id, position and op count are known only once an entry has been opened.
        EXPECT_FALSE(item->entry || item->position || item->weigh.ops);

        table::InspectEntryArgs one;
        one.space = id_ref(space);
        one.sealed_id = id_ref(w.sealed_id);
        one.entry = id_ref(space);  // not read: the sealed id decides
        auto whole = ask<table::InspectEntryReply>("inspect-entry", one);
        ASSERT_TRUE(whole) << whole.error();
        // The genesis id passed as `entry` would have brought ops and a header, so their absence
        // shows that it was not used.
        EXPECT_FALSE(whole->entry || whole->ops || whole->header);
        ASSERT_TRUE(whole->sealed && whole->weigh);
        EXPECT_EQ(whole->weigh->aead, w.aead);
    }
    const auto genesis = std::ranges::find(stored->entries, std::optional(space), &table::InspectEntry::entry);
    ASSERT_NE(genesis, stored->entries.end());
    EXPECT_EQ(genesis->position, 0u);
    EXPECT_TRUE(genesis->weigh.ops);
    EXPECT_EQ(genesis->weigh.aead, 16u);
}

// Kinds by their text: named kinds, their bytes in decimal (so [10, ..]
// before [2, ..]), then 10, then 2. Nodes by their creating entry's
// position, those of one entry by id.
TEST_F(InspectSpaces, KindsAndNodesInOrder) {
    Key32 named_kind{};
    named_kind.fill(0xee);
    named_kind[0] = 10;
    // Sorted as bytes this kind would come before the one starting with 10. As decimal text "10"
    // precedes "2", so it comes after.
    Key32 named_two = named_kind;
    named_two[0] = 2;
    // All four nodes come from the genesis and share position 0, which leaves their ids to decide
    // the order among them.
    const Key32 space =
        own_space({SpaceOp::create(NodeKind::uint(2), velkaron_space::state::ROOT, "two", Record().with(1, "a").with(3, 5)),
                   SpaceOp::create(NodeKind::uint(10), velkaron_space::state::ROOT, "ten", Record()),
                   SpaceOp::create(NodeKind::named(named_kind), velkaron_space::state::ROOT, "named", Record().with(1, 1)),
                   SpaceOp::create(NodeKind::named(named_two), velkaron_space::state::ROOT, "named2", Record())});
    const NodeId two = node_named(space, "two");
    const NodeId ten = node_named(space, "ten");
    // set_beside adds a second value next to "a" and so makes a conflict, set without a value
    // clears field 3, and delete_ marks the node but leaves it in the state.
    write(space, {SpaceOp::set_beside(two, 1, Value("b")), SpaceOp::set(two, 3, std::nullopt), SpaceOp::delete_(ten)});
    // A separate write gives this node a later position than the first four, so it is listed last
    // whatever its id.
    write(space, {SpaceOp::create(NodeKind::uint(2), velkaron_space::state::ROOT, "late", Record())});

    table::InspectSpaceArgs s;
    s.space = id_ref(space);
    auto shown = ask<table::InspectSpaceReply>("inspect-space", s);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(shown->kinds);
    struct Counted {
        typed::Kind kind;
        std::uint64_t nodes, deleted, conflicts, bytes;
    };
    const std::uint64_t ab = Value("a").encoded_len() + Value("b").encoded_len();
    // Bytes are the names' lengths plus the encoded values. Kind 2 has "two" for 3, both competing
    // values, nothing for the cleared field, and "late" for 4. The deleted "ten" still counts as a
    // node, and its name still weighs 3.
    const std::vector<Counted> expected{
        {typed::Kind{Bytes(named_kind.begin(), named_kind.end())}, 1, 0, 0, 5 + Value(1).encoded_len()},
        {typed::Kind{Bytes(named_two.begin(), named_two.end())}, 1, 0, 0, 6},
        {typed::Kind{std::uint64_t{10}}, 1, 1, 0, 3},
        {typed::Kind{std::uint64_t{2}}, 2, 0, 1, 3 + ab + 4},
    };
    ASSERT_EQ(shown->kinds->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& k = (*shown->kinds)[i];
        EXPECT_EQ(k.kind, expected[i].kind) << i;
        EXPECT_EQ(k.nodes, expected[i].nodes) << i;
        EXPECT_EQ(k.deleted, expected[i].deleted) << i;
        EXPECT_EQ(k.conflicts, expected[i].conflicts) << i;
        EXPECT_EQ(k.bytes, expected[i].bytes) << i;
    }

    table::InspectNodesArgs n;
    n.space = id_ref(space);
    auto listed = ask<table::InspectNodesReply>("inspect-nodes", n);
    ASSERT_TRUE(listed) << listed.error();
    // Five, because the deleted node is listed too.
    ASSERT_EQ(listed->nodes.size(), 5u);
    EXPECT_EQ(listed->total, 5u);
    // Only the first four are compared by id; the fifth sorts by its position.
    EXPECT_TRUE(std::is_sorted(listed->nodes.begin(), listed->nodes.begin() + 4,
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
    EXPECT_EQ(listed->nodes.back().name, "late");
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(listed->nodes[i].position, 0u);
    struct Filter {
        std::optional<typed::Kind> kind;
        std::optional<typed::Reference> parent;
        std::vector<std::string> names;
    };
    // A filter without a match gives an empty list and no refusal. Kind and parent together must
    // both hold, as in the last case, where the result keeps the order by position.
    const std::vector<Filter> filters{
        {typed::Kind{std::uint64_t{10}}, std::nullopt, {"ten"}},
        {typed::Kind{Bytes(named_kind.begin(), named_kind.end())}, std::nullopt, {"named"}},
        {typed::Kind{std::uint64_t{3}}, std::nullopt, {}},
        {std::nullopt, id_ref(two), {}},
        {typed::Kind{std::uint64_t{2}}, id_ref(velkaron_space::state::ROOT), {"two", "late"}},
    };
    for (const auto& f : filters) {
        // Both filters are set anew in each round, so none carries over from the case before.
        n.kind = f.kind;
        n.parent = f.parent;
        auto r = ask<table::InspectNodesReply>("inspect-nodes", n);
        ASSERT_TRUE(r) << r.error();
        std::vector<std::string> names;
        for (const auto& b : r->nodes) names.push_back(b.name);
        EXPECT_EQ(names, f.names);
        // The total counts what passed the filter, not the five nodes of the space.
        EXPECT_EQ(r->total, f.names.size());
    }
}

// Two competing values, a cleared one, and the value-index steps into them.
TEST_F(InspectSpaces, CompetingAndClearedValues) {
    const Key32 space = own_space(
        {SpaceOp::create(NodeKind::uint(2), velkaron_space::state::ROOT, "two", Record().with(1, "a").with(3, 5))});
    const NodeId two = node_named(space, "two");
    write(space, {SpaceOp::set_beside(two, 1, Value("b")), SpaceOp::set(two, 3, std::nullopt)});

    table::InspectNodeArgs a;
    a.space = id_ref(space);
    a.node = id_ref(two);
    auto shown = ask<table::InspectNodeReply>("inspect-node", a);
    ASSERT_TRUE(shown) << shown.error();
    // The cleared field still has its own item beside the competing one.
    ASSERT_EQ(shown->values->size(), 2u);
    const auto& competing = (*shown->values)[0];
    EXPECT_EQ(competing.k, 1u);
    EXPECT_TRUE(competing.conflict);
    ASSERT_EQ(competing.values.size(), 2u);
    // The two in the state's order, whichever that is.
    const std::string first = std::get<std::string>(competing.values[0].v.v->v);
    const std::string second = std::get<std::string>(competing.values[1].v.v->v);
    EXPECT_EQ(std::set<std::string>({first, second}), std::set<std::string>({"a", "b"}));
    const auto& cleared = (*shown->values)[1];
    EXPECT_EQ(cleared.k, 3u);
    EXPECT_FALSE(cleared.conflict);
    ASSERT_EQ(cleared.values.size(), 1u);
    table::InspectValue shown_cleared;
    // A cleared value has this mark and nothing else, so the whole form can be compared.
    shown_cleared.t = "cleared";
    EXPECT_EQ(cleared.values[0].v, shown_cleared);
    // Each row is a field's key, the bytes of its values and how many values it has. Competing
    // values are added together; a cleared field counts one value of 0 bytes.
    const std::vector<std::vector<std::uint64_t>> fields{{1, Value("a").encoded_len() + Value("b").encoded_len(), 2},
                                                         {3, 0, 1}};
    EXPECT_EQ(shown->fields, fields);
    // The creation and the two later ops, oldest first, so the genesis stands in front.
    ASSERT_EQ(shown->history->size(), 3u);
    EXPECT_EQ(shown->history->front().entry, space);

    struct Case {
        std::vector<S> path;
        std::string outcome;  // the text reached, or the refusal
    };
    // The first step is the field's key. A number from 0 after it picks among competing values: 1
    // gives the second, 2 is past the end. A step that cannot be an index, such as -3 or "inner",
    // leaves the first value chosen. After an explicit 0, "inner" is applied to the text itself,
    // which has nothing inside. A cleared field leads nowhere, with or without an index.
    const std::vector<Case> cases{
        {{S{1}}, first},
        {{S{1}, S{1}}, second},
        {{S{1}, S{2}}, NOTHING},
        {{S{1}, S{-3}}, first},
        {{S{1}, S{"inner"}}, first},
        {{S{1}, S{0}, S{"inner"}}, NOTHING},
        {{S{3}}, NOTHING},
        {{S{3}, S{0}}, NOTHING},
    };
    for (const auto& c : cases) {
        a.path = c.path;
        auto r = ask<table::InspectNodeReply>("inspect-node", a);
        // Folds both outcomes into one string, so a single comparison covers the text reached and
        // the refusal.
        EXPECT_EQ(r ? std::get<std::string>(r->value->v->v) : r.error(), c.outcome) << c.path.size();
    }
}

// A member's reach node: its field 2 is a secret in every view.
TEST_F(InspectSpaces, ReachNodes) {
    const Key32 space = own_space({});
    // Both fields are set in one write, so that one entry holds an open op and a secret one for
    // the checks at the end.
    write(space, {SpaceOp::set(reach(), 1, Value("hello")), SpaceOp::set(reach(), 2, Value(Bytes(40, 9)))});

    table::InspectNodeArgs a;
    a.space = id_ref(space);
    a.node = id_ref(reach());
    auto node = ask<table::InspectNodeReply>("inspect-node", a);
    ASSERT_TRUE(node) << node.error();
    EXPECT_EQ(node->special, "reach");
    EXPECT_EQ(node->id, reach());
    ASSERT_EQ(node->values->size(), 2u);
    EXPECT_EQ((*node->values)[0].values.front().v.t, "text");
    const table::InspectValue secret = hidden(40);
    // Compares the whole form, so any content beside the kind and the length would fail here.
    EXPECT_EQ((*node->values)[1].values.front().v, secret);
    a.path = std::vector<S>{S{2}};
    // The whole view shows the secret's length, but a path that ends on it is refused outright.
    // Field 1 of the same node can still be reached.
    EXPECT_EQ(ask<table::InspectNodeReply>("inspect-node", a).error(), "that is a secret, and secrets are not shown");
    a.path = std::vector<S>{S{1}};
    EXPECT_EQ(ask<table::InspectNodeReply>("inspect-node", a)->value->t, "text");

    table::InspectSpaceArgs s;
    s.space = id_ref(space);
    auto shown = ask<table::InspectSpaceReply>("inspect-space", s);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_EQ(shown->reach->size(), 1u);
    const auto& r = shown->reach->front();
    EXPECT_EQ(r.id, reach());
    EXPECT_EQ(r.identity, identity);
    // The secret counts at its full encoded size although its content is hidden.
    EXPECT_EQ(r.bytes, Value("hello").encoded_len() + Value(Bytes(40, 9)).encoded_len());
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[1].values.front().v, secret);

    // The entry that set them: the op's value hidden, the path into it refused.
    table::InspectEntriesArgs e;
    e.space = id_ref(space);
    auto log = ask<table::InspectEntriesReply>("inspect-entries", e);
    ASSERT_TRUE(log) << log.error();
    table::InspectEntryArgs one;
    one.space = id_ref(space);
    // The log lists the newest entry last, so back() is the write above and not the genesis.
    one.entry = id_ref(*log->entries.back().entry);
    auto whole = ask<table::InspectEntryReply>("inspect-entry", one);
    ASSERT_TRUE(whole) << whole.error();
    // The ops are told apart by how their value is shown, so the test does not depend on their
    // order within the entry.
    std::optional<std::int64_t> hidden_at, shown_at;
    for (const auto& op : *whole->ops) {
        EXPECT_EQ(op.reach, true);
        for (const auto& f : *op.op.fields) {
            // Field 3 of an op's record carries the value being set; the other fields do not
            // matter here.
            if (f.k != 3) continue;
            if (f.v.t == "secret") {
                EXPECT_EQ(f.v, secret);
                hidden_at = static_cast<std::int64_t>(*op.index);
            } else {
                shown_at = static_cast<std::int64_t>(*op.index);
            }
        }
    }
    // The paths below read both indexes unchecked, so the test must stop here if either was not
    // found.
    ASSERT_TRUE(hidden_at && shown_at);
    // The steps open the entry, take its field 5, which is the list of ops, pick one by index and
    // go to its value. For the op at index 1 that is "entry", 5, 1, 3.
    one.path = std::vector<S>{S{"entry"}, S{5}, S{*hidden_at}, S{3}};
    EXPECT_EQ(ask<table::InspectEntryReply>("inspect-entry", one).error(), HOLDS);
    one.path = std::vector<S>{S{"entry"}, S{5}, S{*shown_at}, S{3}};
    // The same path with the other op's index is answered, so the refusal belongs to the one value
    // and not to the entry round it.
    auto open = ask<table::InspectEntryReply>("inspect-entry", one);
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(open->value->t, "text");
}

// Another person's log and the relationship space with them, named by the contact.
TEST_F(InspectSpaces, PeopleInTheOverview) {
    // Bob has device keys of his own and no hub here; only his log reaches this one.
    const auto device = velkaron_identity::log::DeviceKeys::generate();
    auto bob = velkaron_identity::log::IdentityLog::create(device);
    ASSERT_TRUE(bob);
    const Key32 bob_id = bob->log.id();
    const auto bob_entries = velkarond::core::log_bytes(bob->log);
    Key32 relationship{};
    {
        auto c = hub->core();
        // This is what makes his log count as held in the member list and lets the identity view
        // answer for him below.
        ASSERT_TRUE(c->ingest_other(bob_id, bob_entries));
        auto made = c->create_relationship(bob_id);
        ASSERT_TRUE(made) << made.error().message();
        relationship = made->space;
    }
    // The contact in the account space ties Bob's id to his name and to the relationship space.
    // Neither the log nor the space given to the hub above was labelled by this test, so each
    // "Bob" below comes from here.
    write(account_id, {velkaron_space::account::create_contact(bob_id, "Bob", relationship, true, true)});

    auto r = ask<table::InspectReply>("inspect", table::InspectArgs{});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->others.size(), 1u);
    const auto& other = r->others.front();
    EXPECT_EQ(other.id, bob_id);
    EXPECT_EQ(other.entries, bob_entries.size());
    // Two functions share this name: inspect's gives a size in bytes, while core's, used for
    // bob_entries, gives the encoded entries.
    EXPECT_EQ(other.bytes, velkarond::inspect::log_bytes(bob->log));
    EXPECT_EQ(other.name, "Bob");
    EXPECT_TRUE(std::ranges::is_sorted(r->spaces, {}, &table::InspectSpace::id));
    // Spaces are sorted by id, and this id differs from run to run, so it is looked up and not
    // taken by index.
    const auto rel = std::ranges::find(r->spaces, relationship, &table::InspectSpace::id);
    ASSERT_NE(rel, r->spaces.end());
    EXPECT_EQ(rel->label, "Bob");
    EXPECT_TRUE(rel->opened);
    EXPECT_FALSE(rel->account || rel->files);
    EXPECT_EQ(rel->profile, typed::Kind{std::uint64_t{3}});
    // Bob counts as a member from the start, although he has written nothing in this space.
    EXPECT_EQ(rel->members, 2u);

    table::InspectSpaceArgs s;
    s.space = id_ref(relationship);
    auto shown = ask<table::InspectSpaceReply>("inspect-space", s);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->label, "Bob");
    // Keyed by identity, so the order of members in the reply does not matter. The size is checked
    // first because operator[] would add a blank member for a missing id.
    std::map<Key32, table::SpaceMember> members;
    for (const auto& m : *shown->members) members.emplace(m.identity, m);
    ASSERT_EQ(members.size(), 2u);
    // The hub's own identity is named "me" and needs no contact.
    EXPECT_EQ(members[identity].name, "me");
    EXPECT_EQ(members[bob_id].name, "Bob");
    EXPECT_TRUE(members[identity].log_held && members[bob_id].log_held);
    // The id is given even though Bob has set nothing on his reach node, as it follows from his
    // identity alone.
    EXPECT_EQ(members[bob_id].reach_node, velkaron_space::entry::reach_node_id(bob_id));

    table::InspectIdentityArgs who;
    who.who = id_ref(bob_id);
    auto theirs = ask<table::InspectIdentityReply>("inspect-identity", who);
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_EQ(theirs->id, bob_id);
    EXPECT_EQ(theirs->entries->size(), bob_entries.size());
    // An id that belongs to nobody in this test. It is refused by name and does not fall back to
    // the hub's own identity.
    who.who = id_ref(Key32{4});
    EXPECT_EQ(ask<table::InspectIdentityReply>("inspect-identity", who).error(), "no log of that identity is held here");
}

// A hub on a data directory that has no identity yet.
class InspectNoIdentity : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = start_hub(runtime, paths);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        // A grant needs no identity, so inspection can be opened on a device that is not set up
        // yet.
        auto granted = hub->inspection.grant(5);
        ASSERT_TRUE(granted);
        token = typed::SecretReference::id(granted->token.bytes());
    }
    void TearDown() override {
        // The hub must be released before the runtime its tasks run on stops; stop_hub keeps that
        // order.
        stop_hub(hub, runtime);
    }

    // Declared first and so destroyed last: the paths are built from it, and the hub and the
    // runtime are gone before the folder is.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "inspect-test"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    std::optional<typed::SecretReference> token;
};

TEST_F(InspectNoIdentity, OverviewWithoutIdentity) {
    auto r = inspect_ask<table::InspectReply>(runtime, hub, token, "inspect", table::InspectArgs{});
    ASSERT_TRUE(r) << r.error();
    // The overview answers without an identity and simply leaves it out, while the device's key is
    // still shown.
    EXPECT_FALSE(r->identity);
    EXPECT_EQ(r->device.key, hub->keys->device.signing.public_key());
    EXPECT_FALSE(r->device.name);
    EXPECT_TRUE(r->spaces.empty() && r->others.empty());
    // A literal, so it has to change together with the version the hub reports.
    EXPECT_EQ(r->version, "0.1.31");
    auto own = inspect_ask<table::InspectIdentityReply>(runtime, hub, token, "inspect-identity",
                                                        table::InspectIdentityArgs{});
    // No `who` asks for the hub's own identity. Unlike the overview, this view has nothing to show
    // without one and refuses.
    EXPECT_EQ(own.error(), "this device has no identity yet");
}

}  // namespace
