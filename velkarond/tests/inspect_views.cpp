/*
 * Drives the inspection commands against a hub set up by the shared fixture and compares each
 * reply, or the exact refusal text, with state the test knows. A typical test writes or ingests
 * something, sends typed arguments through ask, then feeds ids from that reply or from the core
 * into the next, more detailed command. The first test turns the grant off and on itself, while
 * the others ask straight away with the access the fixture gave them. Refusals are compared as
 * whole strings, so a changed wording in a command breaks the tests here.
 */
#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "space/numbers.hpp"
#include "velkarond/tests/inspect_hub.hpp"
#include "velkarond/tests/inspect_shown.hpp"

namespace {

using velkarond::control::typed::Handler;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;

// Wraps the number 1 from the inside out, so the step with i = levels - 1 is the outermost layer,
// and zero levels give the bare number. With lists set, odd steps make a list and even steps a
// record: 9 levels end in a record (i = 8), 10 levels in a list (i = 9). The path check in
// NestedValuesStayReadable depends on this parity.
Value nested(std::size_t levels, bool lists) {
    Value v(1);
    for (std::size_t i = 0; i < levels; ++i)
        v = lists && i % 2 ? Value(Value::list({std::move(v)})) : Value(Record().with(1, std::move(v)));
    // Without lists each layer is a record holding the next one in field 1.
    return v;
}

class InspectViews : public InspectHub {
  protected:
    // A space of its own kind whose genesis creates one node holding the
    // value, and sets it as field 1 of this identity's reach node.
    std::pair<Key32, velkaron_space::entry::NodeId> space_with(Value value) {
        auto c = hub->core();
        // The space is made for this identity's own first public key, so the hub holds it opened
        // and its state can be read below. SealedOnly does the reverse and names only a foreign
        // key.
        std::vector<velkaron_crypto::hybrid::HybridPublicKey> keys{c->identity->key_pairs.front().public_key()};
        const auto& identity = c->identity->log.id();
        // Elements of a braced list are evaluated left to right, so the set operation gets the
        // value while it is still whole and the create operation may then move it away. Swapping
        // the two would leave the reach node with a moved-from value.
        std::vector<SpaceOp> ops{
            SpaceOp::add_member(identity, static_cast<std::uint32_t>(velkaron_space::numbers::role::OWNER)),
            SpaceOp::set(velkaron_space::entry::reach_node_id(identity), 1, value),
            SpaceOp::create(NodeKind::uint(9), velkaron_space::state::ROOT, "deep", Record().with(1, std::move(value)))};
        auto made = c->make_space(NodeKind::uint(2), keys, std::move(ops));
        // The streamed text is evaluated only when the check fails, which is why error() may be
        // written here without testing the result first. The same holds for the other checks that
        // stream an error.
        EXPECT_TRUE(made) << made.error().message();
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // pair, so failure is recorded with EXPECT and an empty pair is handed back.
        if (!made) return {};
        const auto& state = c->holders.at(*made).space->state();
        // The count covers only the created node: the root and the reach node are not in nodes(),
        // although the genesis also writes to the reach node. That is what makes begin() below the
        // wanted node.
        if (state.nodes().size() != 1) {
            ADD_FAILURE() << "the node was not made";
            return {*made, {}};
        }
        return {*made, state.nodes().begin()->first};
    }
};

TEST_F(InspectViews, RefusedWithoutTheGrant) {
    // Takes away the grant the fixture starts with, so the first ask must fail with the fixed text
    // for the switched-off state.
    hub->inspection.revoke();
    auto r = ask<table::InspectReply>("inspect", table::InspectArgs{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), velkarond::inspect::OFF_TEXT);
    const auto wall = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // The end of the grant depends on a clock read inside the handler, so it is bracketed by one
    // reading before the call and one after. If the call runs between 1000 and 1005 ms, until must
    // lie between 3601000 and 3601005.
    const std::uint64_t before = wall();
    // The handler for switching on is run directly on the runtime instead of through ask, since at
    // this point there is no grant to ask with.
    auto on = runtime.handle().block_on(Handler<table::InspectOnArgs>::answer({}, hub));
    ASSERT_TRUE(on);
    auto reply = typed::read_reply_into<table::InspectOnReply>("inspect-on", *on);
    ASSERT_TRUE(reply);
    // Without minutes the grant lasts an hour.
    EXPECT_GE(reply->until, before + 60 * 60'000);
    EXPECT_LE(reply->until, wall() + 60 * 60'000);
    EXPECT_TRUE(hub->inspection.shown().on);
    // The hub's own record and the reply must name the same end time, or a user would be shown a
    // different expiry from the one given to the caller.
    EXPECT_EQ(*hub->inspection.shown().until, reply->until);
    // Switching on hands out a token, and the fixture's token is replaced by its hex form before
    // the next ask.
    token = typed::SecretReference::text(velkaron_encoding::text::hex(reply->token.bytes()));
    EXPECT_TRUE(ask<table::InspectReply>("inspect", table::InspectArgs{}));
    auto off = runtime.handle().block_on(Handler<table::InspectOffArgs>::answer({}, hub));
    ASSERT_TRUE(off);
    EXPECT_TRUE(typed::read_reply_into<table::InspectOffReply>("inspect-off", *off)->was_on);
    EXPECT_EQ(ask<table::InspectReply>("inspect", table::InspectArgs{}).error(), velkarond::inspect::OFF_TEXT);
    // Switching off twice is not an error: the second call still succeeds and only reports that
    // nothing was on.
    auto again = runtime.handle().block_on(Handler<table::InspectOffArgs>::answer({}, hub));
    ASSERT_TRUE(again);
    EXPECT_FALSE(typed::read_reply_into<table::InspectOffReply>("inspect-off", *again)->was_on);
}

TEST_F(InspectViews, OverviewAndIdentity) {
    auto r = ask<table::InspectReply>("inspect", table::InspectArgs{});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->identity);
    EXPECT_EQ(r->version, "0.1.31");
    EXPECT_EQ(r->device.key, me);
    EXPECT_EQ(r->device.name, "Desk");
    // Keyed by id so that the order of spaces in the reply does not matter. The lookups with []
    // further down would insert an empty space for an unknown id, hence the contains check before
    // them.
    std::map<Key32, table::InspectSpace> spaces;
    for (const auto& s : r->spaces) spaces.emplace(s.id, s);
    ASSERT_TRUE(spaces.contains(account_id) && spaces.contains(files_id));
    EXPECT_EQ(spaces[account_id].label, "account");
    EXPECT_TRUE(spaces[account_id].account);
    EXPECT_TRUE(spaces[files_id].label);
    EXPECT_TRUE(spaces[files_id].files);
    bool mine = false;
    // The reply may list several keys, so the test looks for one that is both marked as this
    // device and equal to its key.
    for (const auto& k : r->identity->keys) mine |= k.this_device && k.key == me;
    EXPECT_TRUE(mine);

    auto own = ask<table::InspectIdentityReply>("inspect-identity", table::InspectIdentityArgs{});
    ASSERT_TRUE(own) << own.error();
    // Naming the identity's own id must give the same reply as naming nobody, which makes the own
    // identity the default.
    table::InspectIdentityArgs who;
    who.who = id_ref(r->identity->id);
    auto same = ask<table::InspectIdentityReply>("inspect-identity", who);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *own);
    EXPECT_EQ(own->stalled, std::vector<Key32>{});
    ASSERT_FALSE(own->entries->empty());

    // Both references are just short of a full id: 31 of 32 bytes, and 63 of 64 hex digits. They
    // are refused as unknown entries and not as malformed ones, unlike node ids, which get a
    // message about their length.
    const Key32 first = own->entries->front().id;
    for (auto given : {typed::Reference::id(Bytes(first.begin(), first.begin() + 31)),
                       typed::Reference::text(velkaron_encoding::text::hex(first).substr(1))}) {
        table::InspectIdentityArgs a;
        a.entry = given;
        auto refused = ask<table::InspectIdentityReply>("inspect-identity", a);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "no such entry in that log");
    }
    table::InspectIdentityArgs a;
    a.entry = id_ref(first);
    a.path = std::vector<typed::Scalar>{typed::Scalar{1}, typed::Scalar{"inner"}};
    auto body = ask<table::InspectIdentityReply>("inspect-identity", a);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->value->t, "record");
}

TEST_F(InspectViews, NestedValuesStayReadable) {
    // The depths sit around the points where the expected answers change. At 9 and 10 levels the
    // value is stored as it is, while 31 levels go in as encoded bytes and must still be seen as
    // nested.
    for (std::size_t levels : {9u, 10u, 31u}) {
        for (bool lists : {false, true}) {
            // Deeper than an entry can carry, the value comes as the bytes that encode it.
            auto [space, node] = space_with(levels == 31 ? Value(nested(levels, lists).encode()) : nested(levels, lists));
            table::InspectNodeArgs a;
            a.space = id_ref(space);
            a.node = id_ref(node);
            auto r = ask<table::InspectNodeReply>("inspect-node", a);
            ASSERT_TRUE(r) << levels << " " << r.error();
            ASSERT_EQ(r->values->size(), 1u);
            // A chain of records only must come out marked as deep at every depth tried here,
            // while one that alternates with lists does so only at 31. For 9 and 10 levels with
            // lists the node reply carries the whole value.
            EXPECT_EQ(has_deep(r->values->front().values.front().v), !lists || levels == 31) << levels;
            ASSERT_EQ(r->history->size(), 1u);
            const auto reach = velkaron_space::entry::reach_node_id(hub->core()->identity->log.id());
            // The same arguments are pointed at the reach node, which holds an equal value, to
            // check that a special node gets the same depth treatment. They are set back to the
            // created node before the path is tried.
            a.node = id_ref(reach);
            auto reached = ask<table::InspectNodeReply>("inspect-node", a);
            ASSERT_TRUE(reached) << levels << " " << reached.error();
            EXPECT_EQ(reached->special, "reach");
            EXPECT_EQ(has_deep(reached->values->front().values.front().v), !lists || levels == 31) << levels;
            a.node = id_ref(node);

            a.path = std::vector<typed::Scalar>{typed::Scalar{1}, typed::Scalar{-3}};
            auto v = ask<table::InspectNodeReply>("inspect-node", a);
            ASSERT_TRUE(v) << v.error();
            // The type word is that of the outermost layer: bytes for the encoded 31 levels, a
            // list for 10 levels with lists, and a record for 9 levels or for records only.
            EXPECT_EQ(v->value->t, levels == 31 ? "bytes" : lists && levels % 2 == 0 ? "list" : "record");

            table::InspectSpaceArgs s;
            s.space = id_ref(space);
            auto whole_space = ask<table::InspectSpaceReply>("inspect-space", s);
            ASSERT_TRUE(whole_space) << levels << " " << whole_space.error();
            ASSERT_EQ(whole_space->reach->size(), 1u);
            // A reach node's value sits two levels deeper in the space reply than a node's in the node reply.
            EXPECT_EQ(has_deep(whole_space->reach->front().fields.front().values.front().v), !lists || levels >= 10)
                << levels;
            table::InspectEntriesArgs e;
            e.space = id_ref(space);
            auto entries = ask<table::InspectEntriesReply>("inspect-entries", e);
            ASSERT_TRUE(entries) << entries.error();
            // All the writes went into the genesis, so one entry is expected, and its single view
            // must answer at every depth as well.
            ASSERT_EQ(entries->entries.size(), 1u);
            table::InspectEntryArgs one;
            one.space = id_ref(space);
            one.entry = id_ref(*entries->entries.front().entry);
            auto whole = ask<table::InspectEntryReply>("inspect-entry", one);
            ASSERT_TRUE(whole) << whole.error();
            EXPECT_FALSE(whole->ops->empty());
        }
    }
}

TEST_F(InspectViews, NodePaths) {
    // Field 1 of the node is a record whose own field 1 is a byte string, and those bytes encode a
    // further record with 3 in field 2. The paths below walk through these layers.
    auto [space, node] = space_with(Value(Record().with(1, Record().with(2, 3).encode())));
    table::InspectNodeArgs a;
    a.space = id_ref(space);
    a.node = id_ref(node);
    struct Case {
        std::vector<typed::Scalar> path;
        std::string outcome;  // the type word shown, or the refusal
    };
    // The first step names a field by number and the second picks one of its values: 0 finds the
    // only one, 1 finds nothing. So 1, 0, 1 reaches the byte string, and a further "inner" reads
    // the record encoded in it. The text "1" is not taken for the number 1, and an empty path is
    // refused, whereas a well-formed path to an absent field finds nothing.
    const std::vector<Case> cases{
        {{typed::Scalar{1}}, "record"},
        {{typed::Scalar{1}, typed::Scalar{1}}, "nothing is at that path"},
        {{typed::Scalar{1}, typed::Scalar{-3}}, "record"},
        {{typed::Scalar{1}, typed::Scalar{"inner"}}, "record"},
        {{typed::Scalar{1}, typed::Scalar{0}, typed::Scalar{1}}, "bytes"},
        {{typed::Scalar{1}, typed::Scalar{0}, typed::Scalar{1}, typed::Scalar{"inner"}}, "record"},
        {{typed::Scalar{"1"}}, "bad path"},
        {{}, "bad path"},
        {{typed::Scalar{2}}, "nothing is at that path"},
    };
    for (const auto& c : cases) {
        a.path = c.path;
        auto r = ask<table::InspectNodeReply>("inspect-node", a);
        EXPECT_EQ(r ? r->value->t : r.error(), c.outcome);
    }
    // An unset path asks for the whole node, which differs from the empty path refused above.
    a.path.reset();
    a.node = id_ref(velkaron_space::state::ROOT);
    auto root = ask<table::InspectNodeReply>("inspect-node", a);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->special, "root");
    EXPECT_EQ(root->children, 1u);
    EXPECT_TRUE(root->history->empty());
    // Length is checked before existence: 32 bytes are refused for their size, while 16 bytes that
    // match no node get the message about a missing one.
    a.node = typed::Reference::id(Bytes(32, 0));
    EXPECT_EQ(ask<table::InspectNodeReply>("inspect-node", a).error(), "node is 16 bytes of hex");
    a.node = typed::Reference::id(Bytes(16, 5));
    EXPECT_EQ(ask<table::InspectNodeReply>("inspect-node", a).error(), "no such node in that space");

    table::InspectNodesArgs n;
    n.space = id_ref(space);
    for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                               std::optional<std::uint64_t>{9000}}) {
        n.limit = limit;
        auto r = ask<table::InspectNodesReply>("inspect-nodes", n);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->nodes.size(), 1u);
        EXPECT_EQ(r->total, 1u);
    }
    n.limit.reset();
    // The value of after counts items to skip and is not an id, so 1 already lies at the end of a
    // space with one node.
    n.after = 1;
    auto past = ask<table::InspectNodesReply>("inspect-nodes", n);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->nodes.empty());
    EXPECT_EQ(past->total, 1u);
    n.after.reset();
    // 31 hex digits are one short of the 32 that 16 bytes need.
    n.parent = typed::Reference::text(std::string(31, 'a'));
    EXPECT_EQ(ask<table::InspectNodesReply>("inspect-nodes", n).error(), "parent is 16 bytes of hex");
}

// A limit of 0 or past 5000 gives the whole window; a window starting at
// the total gives no items but keeps the total.
TEST_F(InspectViews, EntriesWindowEdges) {
    table::InspectEntriesArgs e;
    e.space = id_ref(account_id);
    // Carries the total from one round to the next, so that the three limits must agree with each
    // other as well as with their own lists.
    std::optional<std::uint64_t> total;
    for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                               std::optional<std::uint64_t>{9000}}) {
        e.limit = limit;
        auto r = ask<table::InspectEntriesReply>("inspect-entries", e);
        ASSERT_TRUE(r) << r.error();
        ASSERT_GE(r->total, 1u);
        EXPECT_EQ(r->entries.size(), r->total);
        EXPECT_FALSE(r->more);
        if (total) {
            EXPECT_EQ(*total, r->total);
        }
        total = r->total;
    }
    e.limit = 1;
    auto one = ask<table::InspectEntriesReply>("inspect-entries", e);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->entries.size(), 1u);
    // The account's number of entries is not fixed by this test, so the flag is compared with the
    // total: with one entry nothing follows, with two or more something does.
    EXPECT_EQ(one->more, *total > 1);
    e.limit.reset();
    e.after = *total;
    auto past = ask<table::InspectEntriesReply>("inspect-entries", e);
    ASSERT_TRUE(past) << past.error();
    EXPECT_TRUE(past->entries.empty());
    EXPECT_EQ(past->total, *total);
    EXPECT_FALSE(past->more);
}

TEST_F(InspectViews, MembersAndReach) {
    table::InspectSpaceArgs s;
    s.space = id_ref(account_id);
    auto r = ask<table::InspectSpaceReply>("inspect-space", s);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->members->empty());
    EXPECT_EQ(r->members->front().name, "me");
    EXPECT_TRUE(r->members->front().log_held);
    EXPECT_EQ(r->label, "account");
    // The id has the right length but names no held space, so this reaches the lookup and not a
    // check of the format.
    s.space = typed::Reference::id(Bytes(32, 1));
    EXPECT_EQ(ask<table::InspectSpaceReply>("inspect-space", s).error(), "no such space is held here");
}

TEST_F(InspectViews, SealedOnly) {
    // A space whose genesis is sealed for someone else: held, never opened.
    const auto device = velkaron_identity::log::DeviceKeys::generate();
    auto other = velkaron_identity::log::IdentityLog::create(device);
    ASSERT_TRUE(other);
    // The other identity's key is the only recipient, and this is what keeps the hub from opening
    // the genesis.
    std::array recipients{other->identity_key.public_key()};
    auto made = velkaron_space::space::Space::create(NodeKind::uint(2), other->log, device.signing, recipients, 1);
    ASSERT_TRUE(made);
    const Key32 id = made->space.id();
    const Bytes genesis = made->genesis.encode();
    {
        // Ingesting must succeed and leave a holder whose space is null. Code that looks up a
        // holder therefore cannot take its space for granted.
        auto c = hub->core();
        std::vector<Bytes> batch{genesis};
        ASSERT_TRUE(c->ingest_space(id, batch));
        ASSERT_TRUE(c->holders.contains(id));
        ASSERT_FALSE(c->holders.at(id).space);
    }
    table::InspectSpaceArgs s;
    s.space = id_ref(id);
    auto shown = ask<table::InspectSpaceReply>("inspect-space", s);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_FALSE(shown->opened);
    EXPECT_EQ(shown->sealed, 1u);
    EXPECT_EQ(shown->bytes, genesis.size());
    // What can only be known from opened content must be absent, not empty, so a caller can tell
    // unknown from none.
    EXPECT_FALSE(shown->entries || shown->members || shown->epochs || shown->root || shown->heads);

    table::InspectEntriesArgs e;
    e.space = id_ref(id);
    EXPECT_EQ(ask<table::InspectEntriesReply>("inspect-entries", e).error(),
              "this space cannot be opened here: only its sealed entries can be seen");
    // The default view is refused with a hint instead of an empty list, and the sealed view must
    // be asked for by name.
    e.view = "sealed";
    auto listed = ask<table::InspectEntriesReply>("inspect-entries", e);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->entries.size(), 1u);
    const auto& item = listed->entries.front();
    EXPECT_EQ(item.bytes, genesis.size());
    // Some facts are readable without opening the entry: its size and its epoch. The entry id and
    // the weights of the inner parts are not, so the whole size is counted as sealed.
    EXPECT_EQ(item.open_key, false);
    EXPECT_TRUE(item.epoch);
    EXPECT_FALSE(item.entry);
    EXPECT_FALSE(item.weigh.ops || item.weigh.fields || item.weigh.signature);
    EXPECT_EQ(item.weigh.sealed, genesis.size());

    table::InspectEntryArgs one;
    one.space = id_ref(id);
    // An unopened entry has no entry id to give, so it is addressed by its sealed id.
    one.sealed_id = id_ref(*item.sealed_id);
    auto whole = ask<table::InspectEntryReply>("inspect-entry", one);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_FALSE(whole->entry);
    ASSERT_TRUE(whole->sealed);
    EXPECT_TRUE(whole->weigh);
    // Even in an entry that cannot be opened, a path that ends at key material is refused with a
    // reason.
    one.path = std::vector<typed::Scalar>{typed::Scalar{"sealed"}, typed::Scalar{5}};
    EXPECT_EQ(ask<table::InspectEntryReply>("inspect-entry", one).error(), "that is a key, and keys are not shown");

    for (auto n : {table::InspectNodesArgs{}}) {
        n.space = id_ref(id);
        EXPECT_EQ(ask<table::InspectNodesReply>("inspect-nodes", n).error(), "this space cannot be opened here");
    }
    // With neither id given, the complaint names entry, although a sealed id would have done as
    // well.
    table::InspectEntryArgs neither;
    neither.space = id_ref(id);
    EXPECT_EQ(ask<table::InspectEntryReply>("inspect-entry", neither).error(), "missing argument entry");
}

TEST_F(InspectViews, SecretsOfTheAccount) {
    // A node of kind 5 in the account keeps a secret in its field 2.
    std::vector<SpaceOp> ops{SpaceOp::create(NodeKind::uint(5), velkaron_space::state::ROOT, "k",
                                             Record().with(2, Bytes(32, 0x5a)).with(3, 7))};
    auto written = hub->write_and_push(account_id, std::move(ops));
    ASSERT_TRUE(written) << written.error().message();
    Key32 entry_id{};
    // Stays -1 until the create operation is found, and the check after the search stops the test
    // before a negative index is used.
    std::int64_t index = -1;
    {
        auto c = hub->core();
        const auto& space = *c->holders.at(account_id).space;
        // A write may return several entry ids, so each is searched for the operation that makes a
        // node of kind 5. Both the entry and the position inside it are needed later, for the
        // paths and for deriving the node's id.
        for (const Key32& id : *written) {
            const auto* e = space.entry(id);
            for (std::size_t i = 0; e && i < e->ops().size(); ++i)
                if (const auto* create = e->ops()[i].get_if<velkaron_space::entry::SpaceOpBody::Create>();
                    create && create->kind.is(5)) {
                    entry_id = id;
                    index = static_cast<std::int64_t>(i);
                }
        }
    }
    ASSERT_GE(index, 0);
    table::InspectEntryArgs a;
    a.space = id_ref(account_id);
    a.entry = id_ref(entry_id);
    auto whole = ask<table::InspectEntryReply>("inspect-entry", a);
    ASSERT_TRUE(whole) << whole.error();
    const auto& op = (*whole->ops)[static_cast<std::size_t>(index)].op;
    // Starts false so that a reply lacking the field fails the test. Field 4 of the create
    // operation holds the node's fields, and its inner field 2 must show only the word secret and
    // the length 32.
    bool hidden = false;
    for (const auto& f : *op.fields)
        if (f.k == 4)
            for (const auto& inner : *f.v.fields)
                if (inner.k == 2) hidden = inner.v.t == "secret" && inner.v.what == "secret" && inner.v.len == 32u;
    EXPECT_TRUE(hidden);

    using S = typed::Scalar;
    const std::string holds = "that holds a secret, and secrets are not shown";
    struct Case {
        std::vector<S> path;
        std::string refusal;
    };
    // A path is refused if it ends at the secret, goes past it, or stops at anything that contains
    // it, such as the whole entry or its list of operations in field 5. Neighbours stay readable:
    // with index 0, the path entry, 5, 0, 4, 3 leads to the number 7 and is answered. An empty
    // refusal stands for success, and "Entry" finds nothing because names are case-sensitive.
    const std::vector<Case> cases{
        {{S{"entry"}}, holds},
        {{S{"entry"}, S{5}}, holds},
        {{S{"entry"}, S{5}, S{index}}, holds},
        {{S{"entry"}, S{5}, S{index}, S{4}, S{2}, S{1}}, holds},
        {{S{"signed"}, S{1}}, holds},
        {{S{"signed"}}, holds},
        {{S{"entry"}, S{2}}, ""},
        {{S{"signed"}, S{2}}, ""},
        {{S{"entry"}, S{5}, S{index}, S{4}, S{3}}, ""},
        {{}, "empty path"},
        {{S{"Entry"}}, "nothing is at that path"},
    };
    for (const auto& c : cases) {
        a.path = c.path;
        auto r = ask<table::InspectEntryReply>("inspect-entry", a);
        // The length of the path is printed to help tell which case failed.
        EXPECT_EQ(r ? std::string() : r.error(), c.refusal) << c.path.size();
    }

    // The node view hides the same value and refuses the path into it.
    velkaron_space::entry::NodeId node = velkaron_space::entry::derived_id(entry_id, static_cast<std::uint64_t>(index));
    table::InspectNodeArgs n;
    n.space = id_ref(account_id);
    n.node = id_ref(node);
    auto shown = ask<table::InspectNodeReply>("inspect-node", n);
    if (shown && shown->values) {
        for (const auto& f : *shown->values)
            if (f.k == 2) {
                EXPECT_EQ(f.values.front().v.t, "secret");
            }
        // Here the path ends exactly on the secret, and the node view words its refusal
        // differently from the entry view, which speaks of something that holds a secret.
        n.path = std::vector<S>{S{2}};
        EXPECT_EQ(ask<table::InspectNodeReply>("inspect-node", n).error(), "that is a secret, and secrets are not shown");
    }
}

}  // namespace
