/*
 * Checks how stored values become the shown form that inspection replies carry, and how keys are
 * kept out of it. Small builders make records with a key in them, or a near miss of one, and the
 * tests ask the secret rules about them, render them and walk paths into them. The last test sends
 * rendered values through the reply writer and reader, because a shown form nests deeper than the
 * value it shows and must still be readable.
 */
#include <gtest/gtest.h>

#include "blob/reference.hpp"
#include "crypto/random.hpp"
#include "interface/typed/message.hpp"
#include "space/epoch.hpp"
#include "velkarond/inspect/render.hpp"
#include "velkarond/tests/inspect_shown.hpp"

namespace {

namespace inspect = velkarond::inspect;
namespace table = velkaron_interface::table;
using inspect::InspectValue;
using inspect::Record;
using inspect::Render;
using inspect::Value;
using Bytes = std::vector<std::uint8_t>;

// Needs the shown form of a record, since fields is read unchecked. The result points into
// `shown`, which must outlive it. A missing key fails the test but still returns something, so the
// caller's own checks can run.
const InspectValue& field(const InspectValue& shown, std::uint64_t k) {
    for (const auto& f : *shown.fields)
        if (f.k == k) return f.v;
    ADD_FAILURE() << "no field " << k;
    return shown;
}

// Field 1 holds the id and field 2 the key. Both are random, so two calls give different
// references.
Record blob_ref() {
    velkaron_blob::reference::BlobRef ref;
    ref.id = velkaron_crypto::random::random_bytes<32>();
    ref.key = decltype(ref.key)(velkaron_crypto::random::random_bytes<32>());
    ref.size = 1000;
    ref.levels = 1;
    return ref.to_record();
}

Record epoch_pair(bool matching) {
    const auto key = velkaron_crypto::random::random_bytes<32>();
    auto id = velkaron_space::epoch::epoch_id_of(key);
    // An epoch's id is derived from its key, so one flipped bit is enough to make the two fields
    // an ordinary pair of byte strings.
    if (!matching) id[0] ^= 1;
    return Record().with(1, id).with(2, key);
}

// The length of field 1 decides the case: with 32 bytes there, field 4 counts as the invitation's
// secret; with 31 the same field 4 is plain bytes.
Record invitation(std::size_t first) {
    return Record().with(0, 6).with(1, Bytes(first, 7)).with(4, Bytes(32, 9));
}

// Wraps from the inside out: two levels round 1 give {1: {1: 1}}, with the innermost value at
// depth 2.
Value nested(std::size_t levels, Value inside) {
    for (std::size_t i = 0; i < levels; ++i) inside = Value(Record().with(1, std::move(inside)));
    return inside;
}

TEST(InspectSecrets, Fields) {
    struct Case {
        const char* what;
        Record record;
        std::uint64_t k;
        std::optional<std::string_view> label;
    };
    // A field is secret because of the record round it, not because of its own bytes. So each
    // secret stands beside a case that differs in one point: another field, a mismatched id or a
    // length one short. The last one asks for a field the record does not have.
    const std::vector<Case> cases{
        {"blob reference key", blob_ref(), 2, inspect::BLOB_KEY},
        {"blob reference id", blob_ref(), 1, std::nullopt},
        {"true epoch key pair", epoch_pair(true), 2, inspect::EPOCH_KEY},
        {"false epoch key pair", epoch_pair(false), 2, std::nullopt},
        {"invitation", invitation(32), 4, inspect::INVITATION_SECRET},
        {"invitation with 31 bytes", invitation(31), 4, std::nullopt},
        {"invitation field 2", invitation(32), 2, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(inspect::secret_field(c.record, c.k), c.label) << c.what;
    EXPECT_TRUE(inspect::is_epoch_key_pair(epoch_pair(true)));
    EXPECT_FALSE(inspect::is_epoch_key_pair(epoch_pair(false)));
}

TEST(InspectSecrets, HeldAnywhere) {
    EXPECT_FALSE(inspect::holds_secret::value(Value(Record().with(1, 2)), 0));
    // The search goes through lists, and in the next line through byte strings that encode a
    // record.
    EXPECT_TRUE(inspect::holds_secret::value(Value(Value::list({Value(blob_ref())})), 0));
    EXPECT_TRUE(inspect::holds_secret::value(Value(Record().with(3, blob_ref().encode())), 0));
    EXPECT_FALSE(inspect::holds_secret::value(Value(epoch_pair(false)), 0));
    // Too deep to search counts as secret, whatever it holds.
    EXPECT_FALSE(inspect::holds_secret::value(Value(1), 32));
    // The second argument is the depth already reached: 32 is still searched, 33 is not. The next
    // line gets there by real nesting, with its integer at depth 34.
    EXPECT_TRUE(inspect::holds_secret::value(Value(1), 33));
    EXPECT_TRUE(inspect::holds_secret::value(nested(34, Value(1)), 0));
}

TEST(InspectRender, Scalars) {
    const Render render;
    EXPECT_EQ(render.value(Value(5), 32, 1).t, "int");
    // The same limit as in the secret search: depth 32 is shown, 33 becomes "deep" with a length
    // and no value.
    const auto deep = render.value(Value(5), 33, 1);
    EXPECT_EQ(deep.t, "deep");
    EXPECT_EQ(deep.len, 1u);
    EXPECT_FALSE(deep.v);

    struct Text {
        std::string text;
        std::uint64_t limit;
        std::size_t shown;
    };
    std::string split(100, 'a');
    // C3 A9 is one character in UTF-8, lying across bytes 79 and 80. A cut at 80 would leave half
    // of it, so the cut moves back to 79.
    split[79] = static_cast<char>(0xC3);
    split[80] = static_cast<char>(0xA9);
    for (const Text& c : {Text{std::string(100, 'a'), 48, 80}, Text{std::string(100, 'a'), 200, 100},
                          Text{std::string(100, 'a'), 0, 80}, Text{split, 48, 79}, Text{"short", 0, 5}}) {
        // A byte limit under 80 still shows 80 bytes of text, so 48 and 0 give the same result,
        // while 200 shows all 100. n reports the full length, whatever was cut.
        const auto shown = Render{c.limit, 24, nullptr}.value(Value(c.text), 0, 1);
        EXPECT_EQ(shown.t, "text");
        EXPECT_EQ(std::get<std::string>(shown.v->v), c.text.substr(0, c.shown));
        EXPECT_EQ(shown.n, c.text.size());
        EXPECT_EQ(shown.cut, c.shown < c.text.size());
    }
}

TEST(InspectRender, Bytes) {
    const Render render;
    // 32 bytes are never opened, even when they encode a record.
    Bytes thirty_two = Record().with(1, Bytes(28, 1)).encode();
    // The 28 bytes gain 4 in encoding. This check, and the one for 33 below, keeps the sizes on
    // both sides of the limit should the encoding change.
    ASSERT_EQ(thirty_two.size(), 32u);
    auto shown = render.value(Value(thirty_two), 0, 1);
    EXPECT_FALSE(shown.inner);
    EXPECT_EQ(shown.data->size(), 32u);
    Bytes thirty_three = Record().with(1, Bytes(29, 1)).encode();
    ASSERT_EQ(thirty_three.size(), 33u);
    shown = render.value(Value(thirty_three), 0, 1);
    ASSERT_TRUE(shown.inner);
    EXPECT_EQ(shown.inner->t, "record");
    EXPECT_EQ(shown.data->size(), 33u);
    EXPECT_EQ(shown.cut, false);

    // Unlike text, bytes have no minimum shown: a limit of 10 gives exactly 10 of the 40.
    shown = Render{10, 24, nullptr}.value(Value(Bytes(40, 0xff)), 0, 1);
    EXPECT_EQ(shown.data->size(), 10u);
    EXPECT_EQ(shown.n, 40u);
    EXPECT_EQ(shown.cut, true);

    // The raw bytes would give the key away, so they are withheld whole and only the decoded form
    // is shown, with its key field hidden. Withheld bytes do not count as cut.
    shown = render.value(Value(blob_ref().encode()), 0, 1);
    EXPECT_EQ(shown.withheld, "these bytes encode a key");
    EXPECT_TRUE(shown.data->empty());
    EXPECT_EQ(shown.cut, false);
    ASSERT_TRUE(shown.inner);
    EXPECT_EQ(shown.inner->shape->is, "blob reference");
    EXPECT_FALSE(shown.inner->shape->here);
    const auto& key = field(*shown.inner, 2);
    EXPECT_EQ(key.t, "secret");
    EXPECT_EQ(key.what, "blob key");
    EXPECT_EQ(key.len, 32u);
}

TEST(InspectRender, Records) {
    const Render render;
    auto shown = render.value(Value(invitation(32)), 0, 1);
    EXPECT_EQ(field(shown, 4).what, "invitation secret");
    EXPECT_EQ(field(shown, 4).len, 32u);
    // Field 4 is the last one in the record, hence back(). Its bytes are the same as above, but
    // the shorter field 1 makes them ordinary.
    EXPECT_EQ(render.value(Value(invitation(31)), 0, 1).fields->back().v.t, "bytes");

    shown = render.value(Value(epoch_pair(true)), 0, 1);
    EXPECT_EQ(shown.shape->is, "epoch key");
    EXPECT_EQ(field(shown, 2).what, "epoch key");
    EXPECT_EQ(field(shown, 2).len, 32u);
    shown = render.value(Value(epoch_pair(false)), 0, 1);
    // Without a matching id the record gets no shape, and its second field is shown like any other
    // bytes.
    EXPECT_FALSE(shown.shape);
    EXPECT_EQ(field(shown, 2).t, "bytes");

    InspectValue sealed = render.value(Value(Record().with(1, 2).with(5, Bytes(32, 4))), 0, 1);
    // Works in place on a form already rendered: field 5 turns into a secret that keeps its
    // length, and field 1 stays as it was.
    inspect::hide_field(sealed);
    EXPECT_EQ(field(sealed, 5).what, "epoch key in the clear (public space)");
    EXPECT_EQ(field(sealed, 5).len, 32u);
    EXPECT_EQ(field(sealed, 1).t, "int");
}

TEST(InspectRender, Lists) {
    velkaron_encoding::value::List thirty;
    for (int i = 0; i < 30; ++i) thirty.emplace_back(i);
    struct Case {
        std::size_t count;
        std::uint64_t limit;
        std::size_t shown;
        bool cut;
    };
    // A limit of 0 shows no items at all, with no minimum as for text. The empty list is not cut,
    // nor is one whose length equals the limit.
    for (const Case c : {Case{30, 24, 24, true}, Case{30, 0, 0, true}, Case{0, 24, 0, false}, Case{30, 30, 30, false}}) {
        const auto list = velkaron_encoding::value::List(thirty.begin(), thirty.begin() + static_cast<std::ptrdiff_t>(c.count));
        const auto shown = Render{48, c.limit, nullptr}.value(Value(list), 0, 1);
        EXPECT_EQ(shown.items->size(), c.shown);
        EXPECT_EQ(shown.n, c.count);
        EXPECT_EQ(shown.cut, c.cut);
    }
    // A byte limit that is too large is lowered to 300'000, an item limit of 0 is kept and not
    // taken for absent, and an absent byte limit becomes 48.
    EXPECT_EQ(Render::from(1'000'000, 0, nullptr).byte_limit, 300'000u);
    EXPECT_EQ(Render::from(std::nullopt, 0, nullptr).item_limit, 0u);
    EXPECT_EQ(Render::from(std::nullopt, std::nullopt, nullptr).byte_limit, 48u);
}

TEST(InspectRender, PathSteps) {
    using inspect::Step;
    const Value inner(Record().with(1, "x").with(2, Value::list({Value(7), Value(8)})));
    // Field 3 holds inner as encoded bytes, so a path must say "inner" to enter it. A number is a
    // field's key in a record and an index from 0 in a list: 3, "inner", 2, 1 reaches the 8 in [7,
    // 8].
    const Value v(Record().with(3, inner.as_record()->encode()).with(4, blob_ref()));
    struct Case {
        std::vector<Step> steps;
        std::optional<Value> reached;
        std::string refusal;
    };
    const std::string nothing(inspect::NOTHING_THERE);
    const std::string key(inspect::KEY_REFUSED);
    // An empty refusal means the path succeeds; with no value beside it, only success is checked,
    // as for the random blob id. A path that goes on below a key gets the key's refusal, not the
    // one for a missing value.
    const std::vector<Case> cases{
        {{}, v, ""},
        {{Step{3}, Step{"inner"}}, inner, ""},
        {{Step{3}, Step{"Inner"}}, std::nullopt, nothing},
        {{Step{3}, Step{"inner"}, Step{2}, Step{1}}, Value(8), ""},
        {{Step{3}, Step{"inner"}, Step{2}, Step{2}}, std::nullopt, nothing},
        {{Step{3}, Step{"inner"}, Step{2}, Step{-1}}, std::nullopt, nothing},
        {{Step{-1}}, std::nullopt, nothing},
        {{Step{9}}, std::nullopt, nothing},
        {{Step{4}, Step{1}}, std::nullopt, ""},
        {{Step{4}, Step{2}}, std::nullopt, key},
        {{Step{4}, Step{2}, Step{0}}, std::nullopt, key},
        {{Step{3}, Step{"inner"}, Step{1}, Step{0}}, std::nullopt, nothing},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = inspect::at(v, cases[i].steps);
        if (!cases[i].refusal.empty()) {
            EXPECT_EQ(r.error(), cases[i].refusal) << i;
        } else {
            ASSERT_TRUE(r) << i << " " << r.error();
            if (cases[i].reached) {
                EXPECT_EQ(*r, *cases[i].reached) << i;
            }
        }
    }
}

TEST(InspectRender, NestingStaysReadable) {
    const Render render;
    for (std::size_t levels : {9u, 10u, 31u}) {
        for (bool lists : {false, true}) {
            Value v(1);
            for (std::size_t i = 0; i < levels; ++i)
                v = lists && i % 2 ? Value(Value::list({std::move(v)})) : Value(Record().with(1, std::move(v)));
            // The value itself must decode at each depth, so a failure further down comes from its
            // shown form.
            ASSERT_TRUE(Value::decode(v.encode())) << levels;
            // A node value's shown form sits five levels into the node reply.
            table::InspectNodeReply reply;
            table::NodeField f;
            f.k = 1;
            f.conflict = false;
            table::NodeValue nv;
            nv.entry = {};
            nv.op = 0;
            // The 5 tells the renderer how deep its result will sit, so that it stops with "deep"
            // before the whole reply nests too far to be read.
            nv.v = render.value(v, 0, 5);
            f.values.push_back(nv);
            reply.values = std::vector<table::NodeField>{f};
            reply.more = false;
            const auto message = velkaron_interface::typed::reply_body("inspect-node", reply);
            auto back = velkaron_interface::typed::read_reply_into<table::InspectNodeReply>("inspect-node", message);
            ASSERT_TRUE(back) << levels << " " << lists;
            // A shown record costs more levels than a shown list, because each field is itself a
            // record round its value. So records alone are cut at 9 levels already, while records
            // mixed with lists stay whole at 9 and 10 and are cut at 31.
            EXPECT_EQ(has_deep((*back->values)[0].values[0].v), !lists || levels == 31) << levels;
        }
    }
}

}  // namespace
