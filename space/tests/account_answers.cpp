/*
 * Checks the ops that the account functions produce for a given account state. Each AccountAnswers
 * test builds a small state of records with StateBuilder, calls the functions on it and compares
 * the whole op list, so order and missing ops count as much as content. Records sit under the root
 * and name a space in field 1, and refusals and placements hang under them. The AccountBuilders
 * test looks at single ops instead, at the fields they write and at one that does not read back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "space/account.hpp"
#include "space/state_build.hpp"
#include "space/tests/account_cases.hpp"
#include "space/tests/short_ids.hpp"
#include "space/tests/small_values.hpp"

namespace {

namespace account = velkaron_space::account;
using account::Id32;
using account::NodeId;
using account::Ops;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::entry::SpaceOpBody;
using velkaron_space::state::ROOT;
using velkaron_space::state::StateBuilder;

// Kind 2 is the record of a space and kind 14 a refusal of a host, hung under such a record.
const NodeKind RECORD = NodeKind::uint(2);
const NodeKind NOT_THIS = NodeKind::uint(14);
const Id32 NEW = id32(1), OLD = id32(2), OLDER = id32(3);
const Id32 HOST_H = id32(0x48), HOST_K = id32(0x4b);

// The label is both the name of the create and its field 2. Tests pass further fields through
// `more`.
SpaceOp record_op(const Id32& space, std::string_view label, Record more = {}) {
    return SpaceOp::create(RECORD, ROOT, label, more.with(1, space).with(2, label));
}
SpaceOp refusal(const NodeId& parent, const Id32& host) {
    return SpaceOp::create(NOT_THIS, parent, account::short_key(host), Record().with(1, host));
}
// The root given to refusal() is replaced by index 0, the op in the same list that creates the
// record.
SpaceOp refusal_under_first(const Id32& host) {
    return SpaceOp::with_parent(refusal(ROOT, host), std::uint32_t{0});
}

TEST(AccountAnswers, SayNoAndReadMarks) {
    // The nodes are added as 2, 1, 3, so an answer in the order they were added would fail the
    // comparison with 1, 2.
    StateBuilder b(ACCOUNT);
    b.node(nid(2), ROOT, RECORD, "b").value(1, NEW);
    b.node(nid(1), ROOT, RECORD, "a").value(1, NEW).value(5, ONE);
    b.node(nid(3), ROOT, RECORD, "c").value(1, OLD);
    const auto s = b.build();
    // Both records, in node-id order, also where field 5 already reads 1.
    const Ops both = ops_of({SpaceOp::set(nid(1), 5, ONE), SpaceOp::set(nid(2), 5, ONE)});
    EXPECT_EQ(account::say_no_ops(s, NEW, "x"), both);
    EXPECT_EQ(account::read_up_to_ops(s, NEW, "x", nid(9)),
              ops_of({SpaceOp::set(nid(1), 6, Value(nid(9))), SpaceOp::set(nid(2), 6, Value(nid(9)))}));
    // No record of its own: a new one, the predecessor's left alone.
    StateBuilder c(ACCOUNT);
    c.node(nid(3), ROOT, RECORD, "c").value(1, OLD);
    EXPECT_EQ(account::say_no_ops(c.build(), NEW, "x"),
              ops_of({record_op(NEW, "x", Record().with(5, ONE))}));
    EXPECT_EQ(account::read_up_to_ops(c.build(), NEW, "x", nid(9)),
              ops_of({record_op(NEW, "x", Record().with(6, nid(9)))}));
}

TEST(AccountAnswers, YesClearsTheChain) {
    StateBuilder b(ACCOUNT);
    // An unset field 5 still gets a clearing set in the answer, while nid(3), where the field was
    // never written, gets none.
    b.node(nid(1), ROOT, RECORD, "a").value(1, NEW).value(4, OLD).unset(5);
    b.node(nid(2), ROOT, RECORD, "b").value(1, OLD).unset(5);
    b.node(nid(3), ROOT, RECORD, "c").value(1, OLD);  // nothing in field 5
    // The refusal of H hangs under OLD's record, so deleting it shows that the whole chain is
    // searched and not just the newest space.
    b.node(nid(4), nid(2), NOT_THIS, "h").value(1, HOST_H);
    b.node(nid(5), nid(1), NOT_THIS, "k").value(1, HOST_K);
    const auto s = b.build();
    const std::vector<Id32> chain = {NEW, OLD};
    const std::vector<Id32> hosts = {HOST_H};
    EXPECT_EQ(account::yes_ops(s, chain, hosts),
              ops_of({SpaceOp::set(nid(1), 5, std::nullopt), SpaceOp::set(nid(2), 5, std::nullopt),
                      SpaceOp::delete_(nid(4))}));
    // With no hosts given the marks are still cleared, but both refusals stay.
    EXPECT_EQ(account::yes_ops(s, chain, {}),
              ops_of({SpaceOp::set(nid(1), 5, std::nullopt), SpaceOp::set(nid(2), 5, std::nullopt)}));
    // The refusal under NEW's record comes before the one under OLD's, although its node id is the
    // higher one.
    EXPECT_EQ(account::hosts_no(s, NEW).not_this_list,
              (std::vector<std::pair<NodeId, Id32>>{{nid(5), HOST_K}, {nid(4), HOST_H}}));
}

TEST(AccountAnswers, NotThisHost) {
    StateBuilder b(ACCOUNT);
    // Of NEW's two records only this one carries field 4, the link to OLD, and the chain must be
    // found through it.
    b.node(nid(2), ROOT, RECORD, "b").value(1, NEW).value(4, OLD);
    b.node(nid(1), ROOT, RECORD, "a").value(1, NEW);
    b.node(nid(3), ROOT, RECORD, "c").value(1, OLD);
    b.node(nid(4), nid(3), NOT_THIS, "h").value(1, HOST_H);
    const auto s = b.build();
    const auto chain = account::succeeded_chain(s, NEW);
    ASSERT_EQ(chain, (std::vector<Id32>{NEW, OLD}));
    // A predecessor already refuses H.
    EXPECT_TRUE(account::not_this_host_ops(s, chain, "x", HOST_H).empty());
    // The refusal goes under nid(1), the lower id of NEW's two records, although nid(2) was added
    // first.
    EXPECT_EQ(account::not_this_host_ops(s, chain, "x", HOST_K), ops_of({refusal(nid(1), HOST_K)}));
    // No record: the record and the refusal hung under it.
    const std::vector<Id32> alone = {OLDER};
    EXPECT_EQ(account::not_this_host_ops(s, alone, "x", HOST_K),
              ops_of({record_op(OLDER, "x"), refusal_under_first(HOST_K)}));
    // An empty chain names no space to make a record for, so nothing is written.
    EXPECT_TRUE(account::not_this_host_ops(s, {}, "x", HOST_K).empty());
}

TEST(AccountAnswers, SuccessorWithRecords) {
    StateBuilder b(ACCOUNT);
    // Field 4 was unset here, and the answer leaves it so: just nid(2), which has no field 4 at
    // all, is linked to OLD.
    b.node(nid(1), ROOT, RECORD, "a").value(1, NEW).unset(4);
    b.node(nid(2), ROOT, RECORD, "b").value(1, NEW);
    b.node(nid(5), nid(2), NOT_THIS, "h").value(1, HOST_H);
    // The 1 in field 5 is copied to both of NEW's records, and field 4 leads on to OLDER, whose
    // refusals count too.
    b.node(nid(3), ROOT, RECORD, "c").value(1, OLD).value(4, OLDER).value(5, ONE);
    b.node(nid(6), nid(3), NOT_THIS, "h").value(1, HOST_H);
    b.node(nid(4), ROOT, RECORD, "d").value(1, OLDER);
    b.node(nid(7), nid(4), NOT_THIS, "k").value(1, HOST_K);
    // K is refused twice under OLDER's record but appears once in the answer. H does not appear,
    // as NEW already refuses it under nid(2).
    b.node(nid(8), nid(4), NOT_THIS, "k2").value(1, HOST_K);
    EXPECT_EQ(account::successor_ops(b.build(), OLD, NEW, "x"),
              ops_of({SpaceOp::set(nid(2), 4, Value(OLD)), SpaceOp::set(nid(1), 5, ONE),
                      SpaceOp::set(nid(2), 5, ONE), refusal(nid(1), HOST_K)}));
}

TEST(AccountAnswers, SuccessorWithoutRecords) {
    StateBuilder b(ACCOUNT);
    // What the new record takes over is spread over OLD's two records: field 6 is here, the label
    // and field 5 are in the next. The label "Shared" wins over the "x" passed in.
    b.node(nid(1), ROOT, RECORD, "a").value(1, OLD).value(6, nid(9));
    b.node(nid(2), ROOT, RECORD, "b").value(1, OLD).value(2, "Shared").value(5, ONE);
    b.node(nid(3), nid(1), NodeKind::uint(7), "p1").value(1, id32(7)).value(2, ONE).unset(3);
    // Field 2 holds two values, from entries id32(1) and id32(2). The copied placement carries one
    // of them, the 2.
    b.node(nid(4), nid(2), NodeKind::uint(7), "p2").value(1, id32(8)).value(2, ONE, id32(1)).value(
        2, Value(std::uint64_t{2}), id32(2));
    // A deleted placement is not copied to the new record.
    b.node(nid(5), nid(2), NodeKind::uint(7), "gone").value(1, id32(9)).deleted();
    const Ops ops = account::successor_ops(b.build(), OLD, NEW, "x");
    EXPECT_EQ(ops, ops_of({record_op(NEW, "Shared",
                                     Record().with(4, OLD).with(5, ONE).with(6, nid(9))),
                           SpaceOp::with_parent(SpaceOp::create(NodeKind::uint(7), ROOT, "p1",
                                                                Record().with(1, id32(7)).with(2, ONE)),
                                                std::uint32_t{0}),
                           SpaceOp::with_parent(
                               SpaceOp::create(NodeKind::uint(7), ROOT, "p2",
                                               Record().with(1, id32(8)).with(2, std::uint64_t{2})),
                               std::uint32_t{0})}));
    // With no record of either space: the bare record.
    EXPECT_EQ(account::successor_ops(StateBuilder(ACCOUNT).build(), OLD, NEW, "x"),
              ops_of({record_op(NEW, "x", Record().with(4, OLD))}));
}

TEST(AccountBuilders, FieldsAsWritten) {
    // The op passed in is a temporary, so the fields are returned as a copy that outlives it. The
    // op must be a create, because the pointer is not tested.
    const auto fields = [](const SpaceOp& op) { return op.get_if<SpaceOpBody::Create>()->fields; };
    // The blank text leaves field 12 out, while the empty label is still written to field 2. The
    // first flag lands in field 7 and the second in field 6.
    EXPECT_EQ(fields(account::create_contact_for(id32(1), "", "   ", id32(2), true, false,
                                                 std::nullopt, std::nullopt)),
              Record().with(1, id32(1)).with(2, "").with(3, id32(2)).with(6, 0u).with(7, 1u));
    // Text that isn't blank is kept with its spaces, and the empty third part of Met leaves a gap
    // at field 3 of the nested record.
    EXPECT_EQ(fields(account::create_contact_suggesting(id32(1), "A", " B ", id32(2), false, true,
                                                        account::Met{3, id32(4), {}, "v"})),
              Record()
                  .with(1, id32(1))
                  .with(2, "A")
                  .with(3, id32(2))
                  .with(6, 1u)
                  .with(7, 0u)
                  .with(10, Record().with(1, 3u).with(2, id32(4)).with(4, "v"))
                  .with(12, " B "));
    // No guardians is written as an empty list, not as a missing field.
    EXPECT_EQ(fields(account::create_guardians(id32(1), {})),
              Record().with(1, id32(1)).with(2, Value::list({})));
    EXPECT_EQ(fields(account::create_invitation_met(Record().with(0, 6u), true, true, std::nullopt,
                                                    "  ")),
              Record().with(1, Record().with(0, 6u)).with(6, 1u).with(7, 1u));
    // The node's name comes from the device id and not from the label "pc".
    const SpaceOp device = account::create_device(id32(0xab), "pc", true, false);
    EXPECT_EQ(device.get_if<SpaceOpBody::Create>()->name, "ab000000");
    // A placement of mode 3 without days does not read back.
    StateBuilder b(ACCOUNT);
    b.node(nid(1), ROOT, RECORD, "s").value(1, id32(1));
    auto& p = b.node(nid(2), nid(1), NodeKind::uint(7), "p");
    // The builder's fields are copied into a node, so that what it writes is read back through
    // spaces().
    for (const auto& [field, value] :
         fields(account::create_placement(nid(1), id32(5), 3, "Docs", false)))
        p.value(field, value);
    EXPECT_TRUE(account::spaces(b.build()).at(0).placements.empty());
    // Placed under an earlier create of the same entry.
    const SpaceOp under = account::create_placement_under(0, id32(5), 0, std::nullopt, true);
    // The parent is stored as the integer position 0, not as a node id.
    EXPECT_EQ(*under.record().get(2), Value(std::uint64_t{0}));
    // Apart from fields 1 and 2, the flag in field 4 is all that is written; the absent label
    // leaves no field behind.
    EXPECT_EQ(under.record().get(4)->as_record()->without({1, 2}),
              Record().with(4, 1u));
}

}  // namespace
