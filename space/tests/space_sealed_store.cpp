// A space lets go of the sealed forms a store keeps and reads them back from it: what is read
// is what was kept, a form the store does not have or that carries wraps stays in memory, and
// a store that fails or gives other bytes is an error, never a crash.

#include <gtest/gtest.h>

#include <map>

#include "space/tests/folders.hpp"
#include "space/tests/space_people.hpp"

namespace {

using namespace velkaron_space::testing;
using velkaron_space::state::ROOT;
using Bytes = std::vector<std::uint8_t>;

// The forms' bytes one after another, as a log lays them out; reads can be made to fail or to
// give other bytes.
struct Store final : SealedReader {
    Bytes bytes;
    std::map<Id32, SealedPlace> places;
    mutable std::size_t reads = 0;
    bool failing = false;

    SealedPlace keep(const SealedEntry& s) {
        const Bytes b = s.encode();
        bytes.insert(bytes.end(), 4, 0);
        const SealedPlace at{bytes.size(), static_cast<std::uint32_t>(b.size())};
        bytes.insert(bytes.end(), b.begin(), b.end());
        places[s.sealed_id()] = at;
        return at;
    }
    Result<Bytes> read(const SealedPlace& place) const override {
        ++reads;
        if (failing) return std::unexpected(Error::unreadable("the disk said no"));
        if (place.offset + place.size > bytes.size()) return std::unexpected(Error::unreadable("cut short"));
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(place.offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(place.offset + place.size));
    }
};

struct SpaceSealedStore : ::testing::Test {
    Person a;
    Space s = make();
    std::shared_ptr<Store> store = std::make_shared<Store>();
    // Entry id to the form as written.
    std::vector<std::pair<Id32, SealedEntry>> written;

    Space make() {
        auto made = Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1000);
        EXPECT_TRUE(made) << made.error();
        return std::move(made->space);
    }
    void SetUp() override {
        s.set_identities(std::vector{a.state()});
        written.emplace_back(s.id(), *s.sealed(s.id()));
        for (int i = 0; i < 6; ++i) {
            auto w = s.write_entry(a.log(), a.key(), ops_of(folder(ROOT, "f" + std::to_string(i))), 1001 + i);
            ASSERT_TRUE(w) << w.error();
            written.emplace_back(w->id, w->sealed);
        }
        s.read_sealed_from(store);
    }
    std::size_t let_go() {
        return s.let_go_stored([&](const Id32& sealed_id) -> std::optional<SealedPlace> {
            auto it = store->places.find(sealed_id);
            if (it == store->places.end()) return std::nullopt;
            return it->second;
        });
    }
    void expect_reads_as_written() {
        for (const auto& [id, form] : written) {
            auto back = s.read_sealed(id);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(back->encode(), form.encode());
            EXPECT_EQ(s.sealed_id_of(id), form.sealed_id());
        }
    }
};

TEST_F(SpaceSealedStore, FormsLetGoOfReadBackAsKeptAndThoseNotKeptStayInMemory) {
    // The store has all but the last; the genesis carries wraps and stays.
    for (std::size_t i = 0; i + 1 < written.size(); ++i) store->keep(written[i].second);
    EXPECT_EQ(let_go(), written.size() - 2);
    EXPECT_EQ(s.unstored_count(), 1u);
    store->reads = 0;
    expect_reads_as_written();
    EXPECT_EQ(store->reads, written.size() - 2);
    // Once the store has the last, it goes too.
    store->keep(written.back().second);
    EXPECT_EQ(let_go(), 1u);
    EXPECT_EQ(s.unstored_count(), 0u);
    expect_reads_as_written();

    // Many at once come back in the order asked, each the form written.
    std::vector<Id32> ids;
    for (auto it = written.rbegin(); it != written.rend(); ++it) ids.push_back(it->first);
    auto many = s.read_sealed(ids);
    ASSERT_EQ(many.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(many[i]);
        EXPECT_EQ(many[i]->encode(), written[written.size() - 1 - i].second.encode());
    }
    auto all = s.sealed_entries();
    EXPECT_TRUE(all.unreadable.empty());
    EXPECT_EQ(all.forms.size(), written.size());
    // A replica made from them holds the same.
    std::vector<SealedEntry> forms{*s.sealed(s.id())};
    for (const HeldForm& f : all.forms)
        if (f.id != s.id()) forms.push_back(f.sealed);
    const std::vector<IdentityRef> states{a.state()};
    Space r = replica_of(forms, a, states);
    EXPECT_EQ(Outcome::of(r), Outcome::of(s));
    EXPECT_FALSE(s.read_sealed(Id32{}).has_value());
    EXPECT_EQ(s.read_sealed(Id32{}).error().kind(), Error::Kind::NotHeld);
}

TEST_F(SpaceSealedStore, AStoreThatFailsOrGivesOtherBytesIsAnErrorAndTheRestStillReads) {
    for (const auto& [id, form] : written) store->keep(form);
    ASSERT_EQ(let_go(), written.size() - 1);
    const Id32 last = written.back().first;
    const Id32 other = written[1].first;

    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const Bytes kept = store->bytes;
    const std::vector<Case> cases{
        {"a store that fails", [&] { store->failing = true; }},
        {"a store cut short", [&] { store->bytes.resize(store->bytes.size() - 10); }},
        {"other bytes where the form lay", [&] { store->bytes[store->bytes.size() - 20] ^= 0x5a; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store->bytes = kept;
        store->failing = false;
        c.damage();
        auto back = s.read_sealed(last);
        ASSERT_FALSE(back);
        EXPECT_EQ(back.error().kind(), Error::Kind::Unreadable);
        EXPECT_FALSE(back.error().message().empty());
        EXPECT_FALSE(s.sealed(last));
        auto all = s.sealed_entries();
        EXPECT_FALSE(all.unreadable.empty());
        EXPECT_EQ(all.forms.size() + all.unreadable.size(), written.size());
        if (!store->failing) {
            auto fine = s.read_sealed(other);
            ASSERT_TRUE(fine) << fine.error();
            EXPECT_EQ(fine->encode(), written[1].second.encode());
        }
        // The genesis stays in memory and reads whatever the store does.
        EXPECT_TRUE(s.sealed(s.id()));
    }
}

TEST_F(SpaceSealedStore, FormsMovedByTheStoreAreFoundAgainAndThoseItDroppedComeBackToMemory) {
    for (const auto& [id, form] : written) store->keep(form);
    ASSERT_EQ(let_go(), written.size() - 1);
    // A new store that keeps all but the second form, laid out in another order.
    auto moved = std::make_shared<Store>();
    for (std::size_t i = written.size(); i-- > 2;) moved->keep(written[i].second);
    auto lost = s.read_sealed_from(moved, [&](const Id32& sealed_id) -> std::optional<SealedPlace> {
        auto it = moved->places.find(sealed_id);
        if (it == moved->places.end()) return std::nullopt;
        return it->second;
    });
    EXPECT_TRUE(lost.empty());
    EXPECT_EQ(s.unstored_count(), 1u);
    // The old store is gone: everything reads from the new one or from memory.
    store->failing = true;
    expect_reads_as_written();
}

TEST_F(SpaceSealedStore, FormsOfEntriesArrivingBeforeTheirParentsAreHeldOnceAndReadBackAfterTheyArePlaced) {
    // A replica takes the entries newest first: each waits for its parent until the oldest
    // comes, and then all are placed at once.
    std::vector<SealedEntry> forms{written.front().second};
    Space r = replica_of(forms, a, std::vector<IdentityRef>{a.state()});
    const auto reads_as_written = [&](std::size_t from, const char* when) {
        for (std::size_t i = from; i < written.size(); ++i) {
            SCOPED_TRACE(when);
            const auto& [id, form] = written[i];
            EXPECT_TRUE(r.holds_sealed(id));
            auto back = r.read_sealed(id);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(back->encode(), form.encode());
            EXPECT_EQ(r.sealed_id_of(id), form.sealed_id());
        }
    };
    for (std::size_t i = written.size(); i-- > 1;) {
        auto taken = r.receive(written[i].second, a.pairs());
        ASSERT_TRUE(taken) << taken.error();
        EXPECT_EQ(r.graph().size(), i == 1 ? written.size() : 1u);
        EXPECT_EQ(r.sealed_count(), 1 + written.size() - i);
        reads_as_written(i, i == 1 ? "placed" : "waiting");
        // Sent again while it waits, or once placed, it is known and held once.
        auto again = r.receive(written[i].second, a.pairs());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(r.sealed_count(), 1 + written.size() - i);
    }
    std::map<Id32, int> named;
    EXPECT_FALSE(r.any_sealed_id([&](const Id32& sealed_id, const Id32& id) {
        EXPECT_EQ(r.sealed_id_of(id), sealed_id);
        return ++named[id] > 1;
    }));
    EXPECT_EQ(named.size(), written.size());
    EXPECT_EQ(Outcome::of(r), Outcome::of(s));

    // Let go of and read back from a store, as a start does.
    auto kept = std::make_shared<Store>();
    for (const auto& [id, form] : written) kept->keep(form);
    r.read_sealed_from(kept);
    EXPECT_EQ(r.let_go_stored([&](const Id32& sealed_id) -> std::optional<SealedPlace> {
        auto it = kept->places.find(sealed_id);
        if (it == kept->places.end()) return std::nullopt;
        return it->second;
    }), written.size() - 1);
    kept->reads = 0;
    reads_as_written(0, "let go");
    EXPECT_EQ(kept->reads, written.size() - 1);
}

}  // namespace
