// Entries that arrive in many small batches, in any order, leave the core
// where one batch and a fresh load from disk leave it: the same state,
// verdicts, heads, epoch, stored ids and epoch records. Two writers worked
// apart, so most arrivals land early in the graph's order, before entries
// the space already folded.

#include <random>

#include "velkarond/tests/core_world.hpp"

namespace {

using velkaron_space::state::ROOT;

SpaceOp named(const std::string& name) { return SpaceOp::create(NodeKind::uint(1), ROOT, name, {}); }

// What a held space looks like from outside.
struct Seen {
    std::vector<core::Id> heads;
    std::vector<core::Id> valid;
    std::optional<velkaron_space::space::CurrentEpoch> epoch;
    Bytes state;
    std::vector<core::Id> stored;
    core::Epochs epochs;
    core::Arrivals arrivals;
    std::size_t waiting = 0;
    bool operator==(const Seen&) const = default;

    static Seen of(const core::Core& c, const core::Id& space_id) {
        const core::Holder& h = c.holders.at(space_id);
        if (!h.space) return {};
        const Space& s = *h.space;
        std::vector<core::Id> valid(s.validity().valid.begin(), s.validity().valid.end());
        std::ranges::sort(valid);
        const auto set = c.set(space_id);
        return Seen{s.heads(),   std::move(valid),        s.epoch(), s.state().canonical().encode(),
                    set.ids(0, set.size()), h.epochs, h.arrivals, s.graph().waiting().size()};
    }
};

class CoreBatches : public CoreWorld {
  protected:
    CoreBatches() {
        const std::array recipients{me.created.identity_key.public_key(), bob.created.identity_key.public_key()};
        auto made = Space::create_with(NodeKind::uint(2), me.log(), me.device.signing, recipients,
                                       {SpaceOp::add_member(me.id(), 3), SpaceOp::add_member(bob.id(), 1)}, 1);
        if (!made) std::abort();
        mine = std::make_unique<Space>(std::move(made->space));
        const std::vector states{me.log().state(), bob.log().state()};
        mine->set_identities(states);
        auto opened = Space::open_genesis(made->genesis, std::span(&bob.created.identity_key, 1), bob.log().state());
        if (!opened) std::abort();
        theirs = std::make_unique<Space>(std::move(*opened));
        theirs->set_identities(states);
        ours.push_back(made->genesis.encode());

        // Apart: I write, fork once and delete one of my folders; Bob writes,
        // forks and starts a new epoch.
        std::uint64_t t = 10;
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            if (i == 12) {
                const auto heads = mine->heads();
                for (const char* side : {"x", "y"}) {
                    auto w = mine->write_on(me.log(), me.device.signing, heads, {named(side + n)}, ++t);
                    if (!w) std::abort();
                    ours.push_back(w->sealed.encode());
                }
            } else if (i == 25) {
                const auto children = mine->state().children(ROOT);
                if (children.empty()) std::abort();
                ours.push_back(put(*mine, me, {SpaceOp::delete_(children.front()->id)}, ++t));
            } else {
                ours.push_back(put(*mine, me, {named("a" + n)}, ++t));
            }
            if (i == 20) {
                auto r = theirs->rotate_entry(bob.log(), bob.device.signing, recipients, {named("turn")}, ++t);
                if (!r) std::abort();
                theirs_written.push_back(r->sealed.encode());
            } else if (i == 30) {
                const auto heads = theirs->heads();
                for (const char* side : {"p", "q"}) {
                    auto w = theirs->write_on(bob.log(), bob.device.signing, heads, {named(side + n)}, ++t);
                    if (!w) std::abort();
                    theirs_written.push_back(w->sealed.encode());
                }
            } else {
                theirs_written.push_back(put(*theirs, bob, {named("b" + n)}, ++t));
            }
        }
    }

    static Bytes put(Space& s, const Person& who, std::vector<SpaceOp> ops_, std::uint64_t t) {
        auto w = s.write(who.log(), who.device.signing, std::move(ops_), t);
        if (!w) std::abort();
        return w->encode();
    }

    // A data directory of its own holding my log, Bob's, and the records.
    core::Core holding(MemFs& fs, const std::vector<Bytes>& records) const {
        fs.mkdirs("/data");
        fs.put("/data/format", text_bytes("2\n"));
        fs.put("/data/identity.log", framed(me.entries()));
        fs.mkdirs(paths.others());
        fs.put(paths.others() / hex(bob.id()), framed(bob.entries()));
        const std::filesystem::path dir = paths.spaces() / hex(mine->id());
        fs.mkdirs(dir);
        fs.put(dir / "entries.log", framed(records));
        auto c = core::Core::load(paths, std::make_shared<const velkarond::keys::Keys>(keys_of(me.device)), fs);
        if (!c) {
            ADD_FAILURE() << c.error().message();
            std::abort();
        }
        return std::move(*c);
    }

    // How the batches are read and opened: while taken in, just before, or
    // all of them before the first is taken in (with the keys of then).
    enum class Ahead { No, Each, AllFirst };

    // My entries loaded, then Bob's taken in `batch` at a time in `order`.
    // What each batch's ingest told: decoded, taken, added and more.
    using Told = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::vector<Bytes>, bool>>;

    // With `growths`, the space's tables are grown for each batch before it
    // is taken in, as a session's ingest does, and the growths counted.
    Seen taken_in(const std::vector<Bytes>& order, std::size_t batch, Ahead ahead = Ahead::No,
                  Told* told = nullptr, std::size_t* growths = nullptr) const {
        MemFs fs;
        core::Core c = holding(fs, ours);
        const core::Id space_id = mine->id();
        auto check = [&](std::span<const Bytes> part) {
            auto keys = c.space_keys(space_id);
            EXPECT_TRUE(keys);
            return core::Holder::check(space_id, part, &keys->ring, keys->pairs);
        };
        std::vector<core::Checked> checked;
        if (ahead == Ahead::AllFirst) {
            for (std::size_t at = 0; at < order.size(); at += batch) {
                checked.push_back(check(std::span(order).subspan(at, std::min(order.size(), at + batch) - at)));
            }
        }
        for (std::size_t at = 0; at < order.size(); at += batch) {
            const std::size_t end = std::min(order.size(), at + batch);
            const auto part = std::span(order).subspan(at, end - at);
            if (growths) {
                for (std::size_t n = 0; c.grow_for(space_id, part.size()); ++n) {
                    ++*growths;
                    if (n > 64) {
                        ADD_FAILURE() << "the tables never have room";
                        break;
                    }
                }
            }
            auto in = ahead == Ahead::No     ? c.ingest_space(space_id, part)
                      : ahead == Ahead::Each ? c.ingest_space(space_id, part, check(part))
                                             : c.ingest_space(space_id, part, std::move(checked[at / batch]));
            EXPECT_TRUE(in) << in.error().message();
            if (in && told) told->emplace_back(in->decoded, in->taken, in->added, in->more);
        }
        Seen seen = Seen::of(c, mine->id());
        // Everything taken in is on disk: a load gives the same.
        EXPECT_EQ(Seen::of(core::Core::load(paths, c.keys, fs).value(), mine->id()), seen)
            << "reloaded after batches of " << batch;
        return seen;
    }

    // Everything stored in one log, read by a load.
    Seen loaded_whole() const {
        std::vector<Bytes> all = ours;
        all.insert(all.end(), theirs_written.begin(), theirs_written.end());
        MemFs fs;
        return Seen::of(holding(fs, all), mine->id());
    }

    Person me, bob;
    std::unique_ptr<Space> mine, theirs;
    std::vector<Bytes> ours;
    // Bob's entries after the genesis, in the order written.
    std::vector<Bytes> theirs_written;
};

TEST_F(CoreBatches, ManySmallBatchesInAnyOrderEqualOneBatchAndALoad) {
    const Seen want = loaded_whole();
    ASSERT_EQ(want.stored.size(), ours.size() + theirs_written.size());
    ASSERT_EQ(want.waiting, 0u);
    ASSERT_TRUE(want.epoch);
    ASSERT_EQ(want.heads.size(), 2u) << "both sides' latest entries";

    std::vector<std::pair<std::string, std::vector<Bytes>>> orders{{"as written", theirs_written}};
    orders.emplace_back("children first", std::vector<Bytes>(theirs_written.rbegin(), theirs_written.rend()));
    for (unsigned seed = 1; seed <= 2; ++seed) {
        std::vector<Bytes> shuffled = theirs_written;
        std::mt19937 rng(seed);
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        orders.emplace_back("shuffled " + std::to_string(seed), std::move(shuffled));
    }
    // 16 and 17 sit on both sides of the holder's switch to receiving a batch together.
    for (const auto& [name, order] : orders) {
        for (const std::size_t batch : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{17},
                                        std::size_t{29}, order.size()}) {
            EXPECT_EQ(taken_in(order, batch), want) << name << ", batches of " << batch;
        }
    }
}

// Batches read and opened before they are taken in, even with the keys of
// before a rotation arrived, leave the core as taking them in alone does.
TEST_F(CoreBatches, BatchesOpenedAheadWithKeysOfAnyAgeEqualOneBatch) {
    const Seen want = loaded_whole();
    ASSERT_TRUE(want.epoch);
    std::vector<std::pair<std::string, std::vector<Bytes>>> orders{{"as written", theirs_written}};
    orders.emplace_back("children first", std::vector<Bytes>(theirs_written.rbegin(), theirs_written.rend()));
    std::vector<Bytes> shuffled = theirs_written;
    std::mt19937 rng(3);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    orders.emplace_back("shuffled", std::move(shuffled));
    for (const auto& [name, order] : orders) {
        for (const std::size_t batch : {std::size_t{1}, std::size_t{16}, std::size_t{17}, order.size()}) {
            Told plain;
            EXPECT_EQ(taken_in(order, batch, Ahead::No, &plain), want) << name << ", batches of " << batch;
            for (const Ahead ahead : {Ahead::Each, Ahead::AllFirst}) {
                Told told;
                const char* how = ahead == Ahead::Each ? ", each" : ", all first";
                EXPECT_EQ(taken_in(order, batch, ahead, &told), want) << name << ", batches of " << batch << how;
                EXPECT_EQ(told, plain) << name << ", batches of " << batch << how;
            }
        }
    }
}

// Growing the space's tables for each batch before it is taken in changes
// nothing that taking it in tells or leaves.
TEST_F(CoreBatches, BatchesWithTheTablesGrownFirstEqualBatchesAlone) {
    const Seen want = loaded_whole();
    std::vector<Bytes> shuffled = theirs_written;
    std::mt19937 rng(4);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::size_t grown_in_all = 0;
    for (const auto& order : {theirs_written, shuffled}) {
        for (const std::size_t batch : {std::size_t{1}, std::size_t{16}, std::size_t{17}, order.size()}) {
            for (const Ahead ahead : {Ahead::No, Ahead::Each}) {
                Told plain, grown;
                std::size_t growths = 0;
                EXPECT_EQ(taken_in(order, batch, ahead, &plain), want) << "batches of " << batch;
                EXPECT_EQ(taken_in(order, batch, ahead, &grown, &growths), want) << "batches of " << batch;
                EXPECT_EQ(grown, plain) << "batches of " << batch;
                grown_in_all += growths;
            }
        }
    }
    EXPECT_GT(grown_in_all, 0u) << "some table grew ahead";
    // Grown for a batch, the tables have room: the next call grows nothing.
    MemFs fs;
    core::Core c = holding(fs, ours);
    for (int round = 0; round < 64 && c.grow_for(mine->id(), 1000); ++round) {
    }
    EXPECT_FALSE(c.grow_for(mine->id(), 1000));
    EXPECT_FALSE(c.grow_for(core::Id{}, 1000)) << "a space not held";
}

// The space alone: a batch received together folds its arrivals once at the
// end, and gives what receiving them one by one gives, however they are cut.
TEST_F(CoreBatches, ASpaceReceivingBatchesEqualsOneByOne) {
    const std::vector states{me.log().state(), bob.log().state()};
    auto replica = [&] {
        auto opened = Space::open_genesis(*SealedEntry::decode(ours.front()), std::span(&me.created.identity_key, 1),
                                          me.log().state());
        if (!opened) std::abort();
        Space s = std::move(*opened);
        s.set_identities(states);
        for (std::size_t i = 1; i < ours.size(); ++i) {
            EXPECT_TRUE(s.receive(*SealedEntry::decode(ours[i]), std::span(&me.created.identity_key, 1)));
        }
        return s;
    };
    auto sealed = [&](std::size_t from, std::size_t to) {
        std::vector<SealedEntry> out;
        for (std::size_t i = from; i < to; ++i) out.push_back(*SealedEntry::decode(theirs_written[i]));
        return out;
    };
    auto seen = [](const Space& s) {
        std::vector<core::Id> valid(s.validity().valid.begin(), s.validity().valid.end());
        std::ranges::sort(valid);
        return std::tuple(s.heads(), valid, s.epoch(), s.state().canonical().encode());
    };
    const std::span<const velkaron_identity::log::HybridKeyPair> pairs(&me.created.identity_key, 1);
    auto more = theirs->write(bob.log(), bob.device.signing, {named("after")}, 1000);
    ASSERT_TRUE(more);

    Space one = replica();
    for (const SealedEntry& e : sealed(0, theirs_written.size())) ASSERT_TRUE(one.receive(e, pairs));
    const auto before = seen(one);
    ASSERT_TRUE(one.receive(*more, pairs));
    const auto after = seen(one);
    for (const std::size_t cut : {std::size_t{5}, std::size_t{21}, theirs_written.size()}) {
        Space batched = replica();
        for (std::size_t at = 0; at < theirs_written.size(); at += cut) {
            auto results = batched.receive_all(sealed(at, std::min(at + cut, theirs_written.size())), pairs);
            for (const auto& r : results) EXPECT_TRUE(r) << r.error();
        }
        EXPECT_EQ(seen(batched), before) << "batches of " << cut;
        // A later arrival one by one goes on from the folded batches.
        ASSERT_TRUE(batched.receive(*more, pairs));
        EXPECT_EQ(seen(batched), after) << "after batches of " << cut;
    }
}

}  // namespace
