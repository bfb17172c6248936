// Crashes at every file operation of a held space's writes: writing,
// taking entries in, saving notes, going light and fetching the whole
// history. Every image must open again, hold every entry reported written
// and read no torn record.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/derive.hpp"
#include "space/space.hpp"
#include "space/tests/space_kinds.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/mem_fs.hpp"
#include "velkarond/tests/store_people.hpp"

namespace {

namespace core = velkarond::core;
using core::Holder;
using velkaron_encoding::value::Record;
using velkaron_space::space::SealedEntry;
using velkaron_space::space::Space;
using velkaron_space::space::SpaceOp;
using Bytes = std::vector<std::uint8_t>;

// Replays one action on a held space against an in-memory file system, allowing one more file
// operation in each round before the crash. The fixture prepares base once; crash_everywhere works
// on a copy of it in each round, runs the action there and passes the crashed image to check with
// what the action reported. An action may therefore report as entries only what base already held
// or what a call returned as stored. Tests that need an older state change base before the rounds
// start, and history keeps the bytes of the entries put there.
SpaceOp small_op(std::size_t n) {
    return SpaceOp::create(velkaron_space::entry::NodeKind::uint(7), velkaron_space::state::ROOT, "c",
                           Record().with(1, Bytes(n, 1)));
}

// What one run of an action did before the crash, if any.
struct Reported {
    // Entries whose write returned success.
    std::vector<Bytes> entries;
    // The notes the folder may hold: the old ones or the new ones.
    std::vector<core::succession::Notes> notes;
};

class CoreStoreCrash : public ::testing::Test {
  protected:
    CoreStoreCrash()
        : made(std::move(*Space::create(velkaron_space::testing::FILES, me.log(), me.device.signing,
                                        std::array{me.pub()}, 1))),
          space_id(made.space.id()) {
        paths.data_dir = "/data";
        base.mkdirs("/data");
        base.put("/data/identity.log", framed(core::log_bytes(me.log())));
        base.mkdirs(Holder::dir(paths, space_id));
        base.put(Holder::dir(paths, space_id) / "entries.log", framed(std::vector<Bytes>{made.genesis.encode()}));
        history.push_back(made.genesis.encode());
    }

    std::vector<core::IdentityRef> states() const { return {me.state(), b.state()}; }
    core::Result<Holder> open(MemFs& fs) {
        auto pairs = me.pairs();
        auto s = states();
        return Holder::open(paths, space_id, pairs, s, fs);
    }
    core::Identity identity(MemFs& fs) {
        auto opened = velkarond::applog::AppendLog::open("/data/identity.log", fs);
        return std::move(*core::Core::build_identity(std::move(*opened), me.device));
    }
    core::Result<core::Ingested> ingest(Holder& h, const std::vector<Bytes>& objects) {
        auto pairs = me.pairs();
        auto s = states();
        return h.ingest(objects, pairs, s);
    }
    // New entries of `me`, written elsewhere.
    std::vector<Bytes> elsewhere(std::size_t n) {
        // These are written on made.space in memory, while base holds only the genesis on disk, so
        // a holder opened from base has none of them. made.space moves on with each write, so a
        // second call continues after the first.
        std::vector<Bytes> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(made.space.write(me.log(), me.device.signing, {small_op(i)}, 2)->encode());
        return out;
    }
    // On the base: b joins, writes on top of two of mine, so that going light
    // keeps mine by id only.
    void witnessed_on_base() {
        Holder h = std::move(*open(base));
        core::Identity mine = identity(base);
        history.push_back(*h.add_members(mine, me.keys, std::vector<core::Member>{{b.id(), b.pub()}}, 1, {}));
        for (int i = 0; i < 2; ++i) history.push_back(h.write_one(mine, me.keys, {small_op(3)})->bytes);
        std::vector<SealedEntry> sealed;
        for (const Bytes& e : history) sealed.push_back(*SealedEntry::decode(e));
        auto bp = b.pairs();
        // The genesis was made for me.pub() alone, so b cannot open it with his own pair. The keys
        // are gathered from the whole list instead, which includes the entry that added him.
        Space bs = std::move(*Space::open_genesis_with(sealed.front(), Space::keys_in(sealed, bp), nullptr));
        bs.set_identities(states());
        for (std::size_t i = 1; i < sealed.size(); ++i) (void)bs.receive(sealed[i], bp);
        // After this, history has five entries: the genesis, the one adding b, two of mine and
        // this one of b's, which comes after mine.
        history.push_back(bs.write(b.log(), b.device.signing, {small_op(4)}, 3)->encode());
        if (!ingest(h, {history.back()})) std::abort();
    }

    // Runs the action on a copy of the base, crashing after n operations,
    // for every n until it runs whole; checks every image.
    void crash_everywhere(const std::function<Reported(Holder&, core::Identity&)>& act) {
        for (std::uint64_t n = 0;; ++n) {
            SCOPED_TRACE(testing::Message() << "crash after " << n << " operations");
            // A new copy for each round, so nothing that an earlier crash left behind reaches the
            // next one.
            MemFs fs = base.image();
            auto h = open(fs);
            ASSERT_TRUE(h);
            core::Identity mine = identity(fs);
            // Set only after the holder and the identity are open, so the crash falls within the
            // action and not within the opening.
            fs.crash_after(n);
            const Reported reported = act(*h, mine);
            const bool whole = !fs.crashed();
            MemFs image = fs.image();
            check(image, reported);
            if (whole) {
                // An action that runs whole within three operations would hardly have tested a
                // crash, so the test fails instead of passing on nothing.
                EXPECT_GT(n, 3u);
                break;
            }
            // Ends the loop if the action never gets through whole.
            ASSERT_LT(n, 500u);
        }
    }

    void check(MemFs& image, const Reported& reported) {
        auto h = open(image);
        ASSERT_TRUE(h) << h.error().message();
        ASSERT_TRUE(h->space);
        for (const Bytes& e : reported.entries) {
            const core::Id record = velkaron_crypto::derive::hash(e);
            EXPECT_TRUE(h->ids.contains(record));
            // An entry kept by id only has no bytes to compare; its id in h->ids is all that can
            // be asked of it.
            if (!h->space->holds_by_id(record)) {
                EXPECT_EQ(h->get(record), e);
            }
        }
        auto log = velkarond::applog::AppendLog::open(Holder::dir(paths, space_id) / "entries.log", image);
        ASSERT_TRUE(log);
        for (const auto& r : log->records) EXPECT_TRUE(SealedEntry::decode(r.bytes));
        // Actions that save no notes leave this list empty, and then the notes are not compared.
        if (!reported.notes.empty()) {
            EXPECT_NE(std::ranges::find(reported.notes, h->notes), reported.notes.end());
        }
    }

    MemFs base;
    velkarond::paths::Paths paths;
    StorePerson me, b;
    // Members are initialised in the order they are declared: made is built from me, and space_id
    // from made, so this order must stay.
    velkaron_space::space::NewSpace made;
    core::Id space_id;
    std::vector<Bytes> history;
};

TEST_F(CoreStoreCrash, Write) {
    crash_everywhere([&](Holder& h, core::Identity& mine) {
        Reported r;
        core::Ops ops;
        for (int i = 0; i < 3; ++i) ops.push_back(small_op(60'000));
        // The written list is taken whether or not the call got through all three ops, so entries
        // stored before the crash are still checked.
        for (auto& w : h.write(mine, me.keys, std::move(ops)).written) r.entries.push_back(std::move(w.bytes));
        return r;
    });
}

TEST_F(CoreStoreCrash, Ingest) {
    // Made once outside the action, so each round takes in the same bytes. Batches of 3 and 20 lie
    // on either side of the 16 and 17 that core_batches.cpp names as the holder's switch to
    // receiving a batch together.
    const auto small = elsewhere(3);
    const auto large = elsewhere(20);
    crash_everywhere([&](Holder& h, core::Identity&) {
        Reported r;
        for (const auto* batch : {&small, &large}) {
            // A batch is reported only when its whole ingest succeeded; after a failure the later
            // batch is not tried.
            if (!ingest(h, *batch)) break;
            r.entries.insert(r.entries.end(), batch->begin(), batch->end());
        }
        return r;
    });
}

TEST_F(CoreStoreCrash, NotesSave) {
    {
        // Puts a notes file into base first, so the rounds crash while notes are being replaced
        // and not while they are first created.
        Holder h = std::move(*open(base));
        h.notes.moved_seen = true;
        h.save_notes();
    }
    crash_everywhere([&](Holder& h, core::Identity&) {
        // Either the old notes or the new ones, never a torn file: a save
        // is only durable once its folder is flushed.
        Reported r;
        r.notes.push_back(h.notes);
        h.notes.verdict = "stands";
        h.notes_to_save().write();
        // Added without asking whether the write succeeded, since check accepts either of the two.
        r.notes.push_back(h.notes);
        return r;
    });
}

TEST_F(CoreStoreCrash, GoLight) {
    witnessed_on_base();
    crash_everywhere([&](Holder& h, core::Identity& mine) {
        // The history is in base before the action starts, so it must survive even a crash at the
        // first operation.
        Reported r{history, {}};
        if (auto written = h.go_light(mine, me.keys)) {
            r.entries.insert(r.entries.end(), written->begin(), written->end());
        }
        return r;
    });
}

TEST_F(CoreStoreCrash, FetchWhole) {
    witnessed_on_base();
    // The entries that going light left in base by id only. Their bytes are still in history, so
    // the action can hand them back.
    std::vector<Bytes> by_id_only;
    {
        Holder h = std::move(*open(base));
        core::Identity mine = identity(base);
        auto written = h.go_light(mine, me.keys);
        ASSERT_TRUE(written);
        history.insert(history.end(), written->begin(), written->end());
        for (const Bytes& e : history) {
            if (h.space->holds_by_id(velkaron_crypto::derive::hash(e))) by_id_only.push_back(e);
        }
        ASSERT_FALSE(by_id_only.empty());
    }
    crash_everywhere([&](Holder& h, core::Identity&) {
        // Only history is claimed and the ingest's result is ignored. Wherever the crash falls, an
        // entry is either still held by id or must give back exactly its old bytes.
        Reported r{history, {}};
        h.fetch_whole();
        (void)ingest(h, by_id_only);
        return r;
    });
}

}  // namespace
