// Crashes at every file operation of the core's writes, settling and
// ingests: every image the crash leaves loads, and holds everything that
// was reported stored before it.

#include <functional>

#include "crypto/derive.hpp"
#include "velkarond/tests/core_world.hpp"

namespace {

using velkaron_space::space::NewMember;

// Drives a whole core, with its identity, other people's logs and a space, through actions cut
// short after n file operations, for growing n. The constructor fills the directory once; each
// round copies it, loads a core, lets the action run into the crash and then loads the image left
// behind. Actions add to CoreReported only after a call has succeeded, and check looks those ids
// up in the reloaded core. One test puts the crash into the load itself and so has its own loop.
SpaceOp note(std::size_t n, std::uint8_t fill = 7) {
    return SpaceOp::create(NodeKind::uint(7), velkaron_space::state::ROOT, "n",
                           velkaron_encoding::value::Record().with(1, Bytes(n, fill)));
}

// What an action reported stored before the crash.
struct CoreReported {
    std::vector<std::pair<core::Id, Bytes>> space_entries;
    std::vector<core::Id> identity_ids;
    // The person whose log it is, then the id of one entry in that log.
    std::vector<std::pair<core::Id, core::Id>> other_ids;
};

class CoreCrash : public CoreWorld {
  protected:
    CoreCrash() : w(space(me, 2)) {
        install(me);
        store_other(b);
        std::array added{NewMember{b.id(), 1, b.created.identity_key.public_key()}};
        // Written straight on the space, so it is added to w.entries by hand, and before store(w),
        // so that the stored space has b as a member.
        w.entries.push_back(*w.made.space.add_members(me.log(), me.device.signing, added, {}, 2));
        store(w);
    }

    // Runs the action on a copy of the directory, crashing after n
    // operations, for every n until it runs whole.
    void crash_everywhere(const std::function<void(core::Core&, CoreReported&)>& act) {
        for (std::uint64_t n = 0;; ++n) {
            SCOPED_TRACE(testing::Message() << "crash after " << n << " operations");
            ASSERT_LT(n, 2000u);
            MemFs fs = ops.image();
            auto c = load_from(fs, me);
            ASSERT_TRUE(c) << c.error().message();
            // The load above has finished its own writes by now; LoadingSettlesEverySpace covers
            // crashes during those.
            fs.crash_after(n);
            CoreReported reported;
            act(*c, reported);
            const bool whole = !fs.crashed();
            MemFs image = fs.image();
            check(image, reported);
            if (whole) break;
        }
    }

    void check(MemFs& image, const CoreReported& reported) {
        auto again = load_from(image, me);
        ASSERT_TRUE(again) << again.error().message();
        for (const auto& [space_id, bytes] : reported.space_entries) {
            // Asserted, not expected, because at() throws when the space is missing.
            ASSERT_TRUE(again->holders.contains(space_id));
            EXPECT_TRUE(again->holders.at(space_id).ids.contains(velkaron_crypto::derive::hash(bytes)));
        }
        for (const core::Id& id : reported.identity_ids) EXPECT_TRUE(again->identity->ids.contains(id));
        for (const auto& [person, id] : reported.other_ids) {
            ASSERT_TRUE(again->others.contains(person));
            EXPECT_TRUE(again->others.at(person).ids.contains(id));
        }
        // A second load of the same image sees the same: loading mends nothing twice.
        auto twice = load_from(image, me);
        ASSERT_TRUE(twice);
        EXPECT_EQ(twice->holders.size(), again->holders.size());
        EXPECT_EQ(twice->others.size(), again->others.size());
    }

    Person me, b;
    Written w;
};

TEST_F(CoreCrash, Write) {
    crash_everywhere([&](core::Core& c, CoreReported& r) {
        auto writes = c.write(w.id(), {note(60'000), note(60'000), note(60'000)});
        for (auto& e : writes.written) r.space_entries.emplace_back(w.id(), std::move(e.bytes));
    });
}

TEST_F(CoreCrash, LoadingSettlesEverySpace) {
    // The base holds no state files yet: the load's settling writes them.
    for (std::uint64_t n = 0;; ++n) {
        SCOPED_TRACE(testing::Message() << "crash after " << n << " operations");
        ASSERT_LT(n, 2000u);
        MemFs fs = ops.image();
        // Set before the load, unlike in crash_everywhere. The load's result is ignored, since a
        // crash may make it fail; what counts is that the image loads afterwards.
        fs.crash_after(n);
        (void)load_from(fs, me);
        const bool whole = !fs.crashed();
        MemFs image = fs.image();
        check(image, {});
        if (whole) {
            EXPECT_TRUE(image.exists(core::Holder::dir(paths, w.id()) / "epochs.json"));
            break;
        }
    }
}

TEST_F(CoreCrash, SettlingARotationAndTheStateFiles) {
    crash_everywhere([&](core::Core& c, CoreReported& r) {
        for (auto& s : c.states) {
            if (s->identity != b.id()) continue;
            // The state is copied and the pointer swapped, so others sharing the old state do not
            // see it change. The new key differs from the one b was added with, which gives
            // rotate_if_due something to act on.
            auto next = std::make_shared<velkaron_identity::log::IdentityState>(*s);
            next->encryption_key->key = velkaron_identity::log::HybridKeyPair::generate().public_key();
            s = next;
        }
        c.judge_all();
        // The outer test is for an error and the inner one for no rotation; only when both pass is
        // there an entry to report.
        if (auto rotated = c.rotate_if_due(w.id()); rotated && *rotated) {
            r.space_entries.emplace_back(w.id(), (*rotated)->bytes);
        }
        c.keep_yes(w.id());
        c.told_of_all(w.id());
        c.set_kept_yes(w.id(), std::nullopt);
    });
}

TEST_F(CoreCrash, Ingest) {
    std::vector<Bytes> elsewhere;
    // The fill i makes the 20 payloads differ.
    for (std::uint8_t i = 0; i < 20; ++i) elsewhere.push_back(write(w, me, {note(16, i)}).encode());
    const IdentityEntry added = me.add_second();
    Person them;
    const IdentityEntry theirs = them.add_second();
    crash_everywhere([&](core::Core& c, CoreReported& r) {
        if (!c.ingest_identity(std::vector<Bytes>{added.encode()})) return;
        r.identity_ids.push_back(added.id());
        // The later entry comes before the genesis it builds on, in one batch, for a person the
        // directory does not know yet. Both must be held once the call succeeds.
        if (!c.ingest_other(them.id(), std::vector<Bytes>{theirs.encode(), them.genesis().encode()})) return;
        r.other_ids.emplace_back(them.id(), them.genesis().id());
        r.other_ids.emplace_back(them.id(), theirs.id());
        const std::span all(elsewhere);
        // Cuts the 20 entries into batches of 3 and 17.
        for (auto batch : {all.first(3), all.subspan(3)}) {
            // Leaving at the first failure keeps entries of a batch cut short out of the report.
            if (!c.ingest_space(w.id(), batch)) return;
            for (const Bytes& e : batch) r.space_entries.emplace_back(w.id(), e);
        }
    });
}

}  // namespace
