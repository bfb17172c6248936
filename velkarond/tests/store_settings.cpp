// Settings kept in the account space: a fresh account reads on, turning a
// setting off and on again reuses its one node, concurrent nodes and values
// of one key, and the read-markers request on a running hub.

#include <gtest/gtest.h>

#include "space/account.hpp"
#include "space/space.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/settings.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace {

namespace settings = velkarond::settings;
using velkaron_encoding::value::Value;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::entry::SpaceOpBody;
using velkaron_space::space::Space;
using velkaron_space::state::Node;

// An account space written by one device.
class StoreSettings : public ::testing::Test {
  protected:
    // Aborts on failure because gtest's fatal assertions return from the function, which a
    // constructor does not allow, and no test could run without the space.
    StoreSettings() {
        std::array recipients{created.identity_key.public_key()};
        auto made = Space::create(NodeKind::uint(1), created.log, device.signing, recipients, 1);
        if (!made) std::abort();
        space.emplace(std::move(made->space));
    }
    // Writes on top of everything the space holds and returns the entry's id, so that a test can
    // later name it in write_beside.
    velkaron_space::entry::Id32 write(std::vector<SpaceOp> ops) {
        auto written = space->write_entry(created.log, device.signing, std::move(ops), 2);
        if (!written) std::abort();
        return written->id;
    }
    // Writes an entry that does not know those in `left_out`, so it is concurrent with them. This
    // is how one space with one device plays two devices that were apart.
    velkaron_space::entry::Id32 write_beside(std::span<const velkaron_space::entry::Id32> left_out,
                                             std::vector<SpaceOp> ops) {
        auto written = space->write_concurrent(created.log, device.signing, left_out, std::move(ops), 2);
        if (!written) std::abort();
        return written->id;
    }
    const velkaron_space::state::State& state() const { return space->state(); }
    // Settings are nodes of kind 6 right under the root. The pointers lead into the space's state,
    // so the list is taken anew after a write that may add nodes.
    std::vector<const Node*> setting_nodes() const {
        std::vector<const Node*> out;
        for (const Node* node : state().children(velkaron_space::state::ROOT)) {
            if (!node->deleted && node->kind.is(6)) out.push_back(node);
        }
        return out;
    }

    // The order of these members matters: `created` is built from `device`, and the constructor
    // body then fills `space` from both.
    DeviceKeys device = DeviceKeys::generate();
    velkaron_identity::log::Created created = *IdentityLog::create(device);
    std::optional<Space> space;
};

TEST_F(StoreSettings, OffThenOnReusesOneNode) {
    // A fresh account has no setting nodes at all, and a missing node reads as on.
    EXPECT_TRUE(settings::on(state(), settings::read_markers_key));
    EXPECT_TRUE(settings::on(state(), settings::ask_routers_key));

    auto off = settings::set_ops(state(), settings::read_markers_key, false);
    // The first change has no node to reuse, so it is a single create that carries the key and the
    // value together.
    ASSERT_EQ(off.size(), 1u);
    ASSERT_NE(off[0].get_if<SpaceOpBody::Create>(), nullptr);
    write(std::move(off));
    EXPECT_FALSE(settings::on(state(), settings::read_markers_key));
    // Turning one key off leaves the other at its default.
    EXPECT_TRUE(settings::on(state(), settings::ask_routers_key));
    auto nodes = setting_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->name, "read markers");
    // Field 1 holds the key and field 2 the value, where 0 is off. The key is the node's name as
    // well.
    EXPECT_EQ(*nodes[0]->field(1), Value(std::string("read markers")));
    EXPECT_EQ(*nodes[0]->field(2), Value(std::uint64_t{0}));

    // Now that the node exists, the op sets field 2 on it. Another create would leave two nodes
    // for one key.
    auto back = settings::set_ops(state(), settings::read_markers_key, true);
    ASSERT_EQ(back.size(), 1u);
    const auto* set = back[0].get_if<SpaceOpBody::Set>();
    ASSERT_NE(set, nullptr);
    // Checked before the ops are handed to write, since `set` points into them.
    EXPECT_EQ(set->node, nodes[0]->id);
    EXPECT_EQ(set->field, 2u);
    write(std::move(back));
    EXPECT_TRUE(settings::on(state(), settings::read_markers_key));
    EXPECT_EQ(setting_nodes().size(), 1u);
}

TEST_F(StoreSettings, EveryNodeOfTheKeyCountsAndOneZeroTurnsItOff) {
    // Two devices turned it off at once: two nodes, one op for each.
    const auto first = write(settings::set_ops(state(), settings::ask_routers_key, false));
    // Leaving out the first entry makes the second device unaware of the first node, so it creates
    // its own.
    const std::vector<velkaron_space::entry::Id32> left_out{first};
    write_beside(left_out, {velkaron_space::account::create_setting(settings::ask_routers_key)});
    ASSERT_EQ(setting_nodes().size(), 2u);
    EXPECT_FALSE(settings::on(state(), settings::ask_routers_key));
    // Turning the key on again takes one op for each of the two nodes. If one kept its 0, the
    // setting would still read off.
    EXPECT_EQ(settings::set_ops(state(), settings::ask_routers_key, true).size(), 2u);
    write(settings::set_ops(state(), settings::ask_routers_key, true));
    EXPECT_TRUE(settings::on(state(), settings::ask_routers_key));
    // Another key's node says nothing of this one.
    EXPECT_TRUE(settings::on(state(), settings::read_markers_key));
}

TEST_F(StoreSettings, ValuesOneAndZeroTogetherReadOff) {
    // Asking for on in an account without a node still creates one, which gives the two writes
    // below something to set.
    write(settings::set_ops(state(), settings::read_markers_key, true));
    const Node* node = setting_nodes().at(0);
    // The id is copied because the state changes with the writes below; the node is then looked up
    // again by id.
    const auto id = node->id;
    const auto on = write({SpaceOp::set(id, 2, Value(std::uint64_t{1}))});
    const std::vector<velkaron_space::entry::Id32> left_out{on};
    // The 0 does not know of the 1, so neither replaces the other and the field holds both values.
    // Off wins: a single 0 is enough.
    write_beside(left_out, {SpaceOp::set(id, 2, Value(std::uint64_t{0}))});
    ASSERT_EQ(state().node(id)->values(2).size(), 2u);
    EXPECT_FALSE(settings::on(state(), settings::read_markers_key));
}

// Adds nothing; it gives the tests on a running hub a suite name of their own.
class StoreSettingsHub : public StoreHub {};

TEST_F(StoreSettingsHub, ReadMarkersOnAHub) {
    // Without a value the request just reads the setting, which is on for a new account.
    EXPECT_EQ(settings::read_markers(*hub, std::nullopt), true);
    const auto before = account_entries();
    EXPECT_EQ(settings::read_markers(*hub, false), false);
    EXPECT_EQ(settings::read_markers_on(*hub->core()), false);
    EXPECT_EQ(settings::read_markers(*hub, true), true);
    // Two changes make two entries; the question before them wrote none.
    EXPECT_EQ(account_entries(), before + 2);
    EXPECT_TRUE(settings::read_markers_on(*hub->core()));
}

TEST_F(StoreSettingsHub, WithoutAnAccountEverySettingIsOn) {
    // Removing the held spaces takes the account away from a running hub, as if it had not arrived
    // yet.
    hub->core()->holders.clear();
    EXPECT_EQ(settings::read_markers(*hub, std::nullopt), true);
    EXPECT_TRUE(settings::read_markers_on(*hub->core()));
    // Reading falls back to on, but a change has nowhere to be written and is refused.
    auto refused = settings::read_markers(*hub, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the account space is not here yet");
}

}  // namespace
