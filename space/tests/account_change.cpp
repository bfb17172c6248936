// Contact changes and own-host ops over account spaces written with real entries, where the
// order of entries decides.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "space/account.hpp"
#include "space/state_build.hpp"
#include "space/tests/account_cases.hpp"
#include "space/tests/short_ids.hpp"
#include "space/tests/space_people.hpp"

namespace {

namespace account = velkaron_space::account;
using account::Change;
using account::Id32;
using account::NodeId;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::derived_id;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::space::Ops;
using velkaron_space::space::Space;
using velkaron_space::testing::Person;

Value flag(bool yes) {
    return Value(std::uint64_t{yes ? 1u : 0u});
}

// One person's account space, written entry by entry on its heads.
class AccountSpace {
  public:
    AccountSpace()
        : space_(std::move(
              Space::create(ACCOUNT, me_.log(), me_.key(), std::array{me_.pub()}, 1)->space)) {}

    const Space& space() const { return space_; }
    const Person& me() const { return me_; }

    Id32 write(Ops ops) {
        auto w = space_.write_entry(me_.log(), me_.key(), std::move(ops), ++time_);
        EXPECT_TRUE(w) << w.error();
        return w ? w->id : Id32{};
    }
    // The node that a lone create makes.
    NodeId create(SpaceOp op) {
        Ops ops;
        ops.push_back(std::move(op));
        return derived_id(write(std::move(ops)), 0);
    }

  private:
    Person me_;
    Space space_;
    std::uint64_t time_ = 1;
};

const Id32 ANN = id32(0xa1);
const Id32 REL = id32(0x51);
const Id32 REL_OTHER = id32(0x52);

TEST(AccountContactChange, OneNodeOneSet) {
    AccountSpace a;
    const NodeId n = a.create(account::create_contact(ANN, "Ann", REL, true, true));
    const std::vector<Change> changes = {{9, Value("Work")}};
    EXPECT_EQ(account::contact_change(a.space(), ANN, changes),
              ops_of({SpaceOp::set(n, 9, Value("Work"))}));
    EXPECT_TRUE(account::contact_change(a.space(), id32(0xb0), changes).empty());
}

TEST(AccountContactChange, TrustedAndUntrustedDuplicatesFold) {
    AccountSpace a;
    const NodeId x = a.create(account::create_contact(ANN, "Ann", REL, true, true));
    const NodeId y = a.create(account::create_contact(ANN, "Ann", REL, true, true));
    const NodeId small = std::min(x, y), large = std::max(x, y);
    // The larger node becomes hosts-only; the kept node's name is written last, so the name
    // fold has nothing to do.
    a.write(ops_of({SpaceOp::set(large, 7, flag(false)), SpaceOp::set(small, 2, Value("Ann"))}));

    const std::vector<Change> category = {{9, Value("Work")}};
    EXPECT_EQ(account::contact_change(a.space(), ANN, category),
              ops_of({SpaceOp::set(small, 7, flag(false)), SpaceOp::delete_(large),
                      SpaceOp::set(small, 9, Value("Work"))}));

    // A change of field 7 leaves the fold of field 7 to the change itself.
    const std::vector<Change> trust = {{7, flag(true)}};
    EXPECT_EQ(account::contact_change(a.space(), ANN, trust),
              ops_of({SpaceOp::delete_(large), SpaceOp::set(small, 7, flag(true))}));
}

TEST(AccountContactChange, TheLaterNameWinsUnlessTheChangeRenames) {
    AccountSpace a;
    const NodeId x = a.create(account::create_contact(ANN, "One", REL, true, true));
    const NodeId y = a.create(account::create_contact(ANN, "Two", REL, true, true));
    const NodeId small = std::min(x, y), large = std::max(x, y);
    a.write(ops_of({SpaceOp::set(small, 2, Value("Earlier"))}));
    a.write(ops_of({SpaceOp::set(large, 2, Value("Later")), SpaceOp::set(large, 9, Value("Work")),
                    SpaceOp::set(large, 11, Value(Record().with(1, 1u)))}));
    a.write(ops_of({SpaceOp::set(small, 11, std::nullopt)}));

    // Field 9 is carried over since the kept node has none; field 11 is not, since the kept
    // node holds an unset there.
    const std::vector<Change> category = {{8, flag(false)}};
    EXPECT_EQ(account::contact_change(a.space(), ANN, category),
              ops_of({SpaceOp::set(small, 2, Value("Later")), SpaceOp::set(small, 9, Value("Work")),
                      SpaceOp::delete_(large), SpaceOp::set(small, 8, flag(false))}));

    const std::vector<Change> rename = {{2, Value("Mine")}};
    EXPECT_EQ(account::contact_change(a.space(), ANN, rename),
              ops_of({SpaceOp::set(small, 9, Value("Work")), SpaceOp::delete_(large),
                      SpaceOp::set(small, 2, Value("Mine"))}));
}

TEST(AccountContactChange, MarkedNodesAndOtherSpaces) {
    AccountSpace a;
    const NodeId marked = a.create(
        account::create_contact_for(ANN, "Ann", std::nullopt, REL, true, true, std::nullopt, id32(1)));
    const std::vector<Change> change = {{6, flag(false)}};
    EXPECT_TRUE(account::contact_change(a.space(), ANN, change).empty());

    const NodeId x = a.create(account::create_contact(ANN, "Ann", REL, true, true));
    const NodeId y = a.create(account::create_contact(ANN, "Ann", REL_OTHER, false, true));
    const NodeId small = std::min(x, y), large = std::max(x, y);
    const Ops ops = account::contact_change(a.space(), ANN, change);
    EXPECT_EQ(ops, ops_of({SpaceOp::set(small, 6, flag(false)), SpaceOp::set(large, 6, flag(false))}));
    for (const SpaceOp& op : ops) EXPECT_NE(op.get_if<velkaron_space::entry::SpaceOpBody::Set>()->node, marked);
}

TEST(AccountOwnHost, AppliedOpsLeaveNothingToDo) {
    AccountSpace a;
    const Id32 key = id32(0xd1);
    a.create(account::create_device(key, "laptop", true, false));
    const std::vector<Record> endpoints = {Record().with(1, 2u).with(2, "host").with(3, 80u)};

    const Ops first = account::own_host_ops(a.space().state(), key, true, true, endpoints, true);
    ASSERT_EQ(first.size(), 4u);
    a.write(first);
    EXPECT_TRUE(account::own_host_ops(a.space().state(), key, true, true, endpoints, true).empty());
    EXPECT_TRUE(account::is_restore_point(a.space().state(), key));
    EXPECT_TRUE(account::devices(a.space().state()).at(0).own_host);

    // Clearing the endpoints writes an unset, not an empty list; no restore point deletes it.
    const Ops clear = account::own_host_ops(a.space().state(), key, true, true, {}, false);
    ASSERT_EQ(clear.size(), 2u);
    const auto* set = clear[0].get_if<velkaron_space::entry::SpaceOpBody::Set>();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->field, 6u);
    EXPECT_FALSE(set->value);
    EXPECT_TRUE(clear[1].is<velkaron_space::entry::SpaceOpBody::Delete>());
    a.write(clear);
    EXPECT_TRUE(account::own_host_ops(a.space().state(), key, true, true, {}, false).empty());
}

TEST(AccountOwnHost, SettingsAndEndpointsAsTheStateHoldsThem) {
    using velkaron_space::state::ROOT;
    using velkaron_space::state::StateBuilder;
    const Id32 key = id32(0xd1);
    auto nid = [](std::uint8_t n) {
        NodeId id{};
        id[0] = n;
        return id;
    };
    const Record endpoint = Record().with(1, 2u).with(3, 80u);
    StateBuilder b(ACCOUNT);
    // The device's endpoint list holds a text beside the one record: only records count.
    b.node(nid(1), ROOT, NodeKind::uint(4), "d")
        .value(1, key)
        .value(6, Value::list({Value("x"), Value(endpoint)}));
    // A second device node with the key stays as it is.
    b.node(nid(2), ROOT, NodeKind::uint(4), "e").value(1, key);
    // Two restore-point settings for the key, one of them changed to 2.
    b.node(nid(3), ROOT, NodeKind::uint(6), "setting")
        .value(1, account::restore_point_setting(key))
        .value(2, Value(std::uint64_t{2}));
    b.node(nid(4), ROOT, NodeKind::uint(6), "setting")
        .value(1, account::restore_point_setting(key))
        .value(2, Value(std::uint64_t{1}));
    const auto state = b.build();
    const std::vector<Record> wanted = {endpoint};
    EXPECT_TRUE(account::own_host_ops(state, key, false, false, wanted, true).empty());
    EXPECT_EQ(account::own_host_ops(state, key, false, false, wanted, false),
              ops_of({SpaceOp::delete_(nid(3)), SpaceOp::delete_(nid(4))}));
    // A key with no device node still gets its setting.
    EXPECT_EQ(account::own_host_ops(state, id32(0xd2), true, false, wanted, true),
              ops_of({account::create_setting(account::restore_point_setting(id32(0xd2)))}));
}

}  // namespace
