// Saying no again in a successor: the own reach that changed in the old
// space after the cut, held against the hosts the successor refuses, and
// what the reach rests on set again.

#include "space/numbers.hpp"
#include "velkarond/tests/core_succession_world.hpp"

namespace {

using velkaron_space::relationship::Reach;
namespace reach_field = velkaron_space::numbers::reach_field;

// Host n's reach record: its key and token filled with n.
Reach host(std::uint8_t n) {
    Reach r;
    r.host.fill(n);
    r.token.fill(n);
    return r;
}

std::vector<Reach> hosts(std::initializer_list<std::uint8_t> ns) {
    std::vector<Reach> out;
    for (std::uint8_t n : ns) out.push_back(host(n));
    return out;
}

std::vector<std::uint8_t> hosts_of(const std::vector<Reach>& reach) {
    std::vector<std::uint8_t> out;
    for (const Reach& r : reach) out.push_back(r.host[0]);
    return out;
}

core::Id filled(std::uint8_t n) {
    core::Id id{};
    id.fill(n);
    return id;
}

SpaceOp rests_on_old(const core::Id& who, std::uint8_t n) {
    return SpaceOp::set(velkaron_space::entry::reach_node_id(who), reach_field::RESTS_ON_OLD,
                        velkaron_encoding::value::Value(velkaron_encoding::value::Record().with(1, filled(n))));
}

// The last 32-byte value the reach of `who` rests on in the space, as its first byte.
std::optional<std::uint8_t> rests_on(const Space& space, const core::Id& who) {
    const auto values = space.state().reach_values(who, reach_field::RESTS_ON);
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        const auto* record = it->value ? it->value->as_record() : nullptr;
        const auto* value = record ? record->get(1) : nullptr;
        const auto* bytes = value ? value->as_bytes() : nullptr;
        if (bytes && bytes->size() == 32) return bytes->front();
    }
    return std::nullopt;
}

// Before the cut my reach names hosts 1 to 4 and rests on 9. What another of
// my devices wrote into the old space after it, what the successor refuses,
// and what the successor's reach of me is then.
struct NoAgain {
    const char* name;
    std::optional<std::vector<Reach>> reach_after;  // none: the reach was not set after the cut
    std::vector<std::uint8_t> rests_after;          // current field, in writing order
    std::optional<std::uint8_t> old_field_after;    // written after those
    std::optional<std::vector<Reach>> successor_reach;  // set in the successor after it was made
    std::vector<std::uint8_t> refused;
    bool whole_space;
    std::optional<std::vector<std::uint8_t>> want;  // none: nothing is written
    std::uint8_t want_rests;
};

class CoreSayNoAgain : public Handing, public testing::WithParamInterface<NoAgain> {};

TEST_P(CoreSayNoAgain, TheSuccessorsReachFollowsThePredecessor) {
    const NoAgain& with = GetParam();
    write(group, me, {velkaron_space::relationship::set_reach(me.id(), hosts({1, 2, 3, 4})),
                      velkaron_space::relationship::set_rests_on(me.id(), filled(9))});
    DataDevice a = device_of(me, {&account_space, &group});
    auto done = a->succeed(*a.store, group.id(), both());
    ASSERT_TRUE(done) << done.error().message();
    const core::Id n = done->successor;
    ASSERT_EQ(hosts_of(velkaron_space::relationship::reach_of(a.space(n), me.id())),
              (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // Written beside the cut, on the heads it was cut at, as a copy of the
    // old space that had not seen the hand-on would.
    std::vector<Bytes> late;
    if (with.reach_after) {
        late.push_back(write(group, me, {velkaron_space::relationship::set_reach(me.id(), *with.reach_after)})
                           .encode());
    }
    for (std::uint8_t r : with.rests_after) {
        late.push_back(write(group, me, {velkaron_space::relationship::set_rests_on(me.id(), filled(r))})
                           .encode());
    }
    if (with.old_field_after) late.push_back(write(group, me, {rests_on_old(me.id(), *with.old_field_after)}).encode());
    ASSERT_TRUE(a->ingest_space(group.id(), late));
    ASSERT_EQ(a->current(group.id()), n);

    if (with.successor_reach) {
        ASSERT_TRUE(a->write_entry(n, {velkaron_space::relationship::set_reach(me.id(), *with.successor_reach)}));
    }
    const core::Id account = account_space.id();
    const auto chain = a->chain(n);
    for (std::uint8_t h : with.refused) {
        auto ops_ = account::not_this_host_ops(a.space(account).state(), chain, "Climbers", filled(h));
        ASSERT_FALSE(ops_.empty());
        ASSERT_TRUE(a->write_entry(account, std::move(ops_)));
    }
    if (with.whole_space) {
        ASSERT_TRUE(a->write_entry(account, account::say_no_ops(a.space(account).state(), n, "Climbers")));
    }

    const auto before = a.space(n).graph().size();
    const auto reach_before = hosts_of(velkaron_space::relationship::reach_of(a.space(n), me.id()));
    auto written = a->say_no_again();
    if (!with.want) {
        EXPECT_TRUE(written.empty());
        EXPECT_EQ(a.space(n).graph().size(), before);
        EXPECT_EQ(hosts_of(velkaron_space::relationship::reach_of(a.space(n), me.id())),
                  reach_before);
    } else {
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].first, n);
        EXPECT_EQ(written[0].second.size(), 1u);
        EXPECT_EQ(a.space(n).graph().size(), before + 1);
        EXPECT_EQ(hosts_of(velkaron_space::relationship::reach_of(a.space(n), me.id())),
                  *with.want);
    }
    EXPECT_EQ(rests_on(a.space(n), me.id()), with.want_rests);
    // The next follow finds the lists in line and writes nothing more.
    EXPECT_TRUE(a->say_no_again().empty());
    const auto settled = a.space(n).graph().size();
    (void)a->follow(*a.store);
    EXPECT_EQ(a.space(n).graph().size(), settled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreSayNoAgain,
    testing::Values(
        // The reach did not change after the cut: a refused host stays, even one the old space
        // never listed, and so does the rests-on value.
        NoAgain{"unchanged", std::nullopt, {7}, std::nullopt, hosts({1, 2, 3, 4, 5}), {2, 5}, false, std::nullopt, 9},
        // Dropped and refused leaves; refused but still listed stays; dropped but not refused stays.
        NoAgain{"dropped", hosts({1, 3}), {5, 6}, 8, std::nullopt, {2, 3}, false, std::vector<std::uint8_t>{1, 3, 4}, 6},
        // Only the older field was set after the cut: its value is taken over the earlier current one.
        NoAgain{"older_field", hosts({1}), {}, 8, std::nullopt, {2}, false, std::vector<std::uint8_t>{1, 3, 4}, 8},
        // The successor says no to the whole space and the predecessor names no host.
        NoAgain{"whole_space", hosts({}), {}, std::nullopt, std::nullopt, {}, true, std::vector<std::uint8_t>{}, 9},
        // Nothing refused: the reach changed, but nothing is taken out.
        NoAgain{"nothing_refused", hosts({1}), {5}, std::nullopt, std::nullopt, {}, false, std::nullopt, 9}),
    [](const testing::TestParamInfo<NoAgain>& info) { return std::string(info.param.name); });

}  // namespace
