// The first message of a Core(1) stream: what each op leads to under each
// access a peer may have, and the messages of older software.

#include <gtest/gtest.h>

#include <map>

#include "crypto/derive.hpp"
#include "sync/exchange.hpp"
#include "velkarond/net/sync_first.hpp"
#include "velkarond/tests/test_keys.hpp"

namespace {

namespace sm = velkaron_sync::message;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkarond::net::Access;
using velkarond::net::Bytes;
using velkarond::net::FirstStep;
using velkarond::net::Key32;
using velkarond::net::Message;
using Kind = FirstStep::Kind;

// A set holding one object, with the access the case gives the peer.
class OneObject final : public velkarond::net::FirstView {
  public:
    OneObject(Access access, bool waiting) : access_(access), waiting_(waiting) {}
    // Gives the same access for whatever key is asked, so a case depends on its Access alone and
    // not on the label in the message.
    Access access(const Key32&) override { return access_; }
    // The lookup yields bytes for `held_id` alone; nullopt for another id leaves it out of the
    // answer instead of failing the whole want.
    std::vector<Message> answer_want(const Key32& label, std::span<const Key32> ids) override {
        return sm::answer_want(label, ids, [&](const Key32& id) -> std::optional<Bytes> {
            if (id != held_id) return std::nullopt;
            return held;
        });
    }
    // Ids other than `held_id` come back in the order given. The flag is whatever the case set,
    // and it matters when nothing is missing: see AnnouncedIdsAllHeld.
    std::pair<std::vector<Key32>, bool> lacking(const Key32&, std::span<const Key32> ids) override {
        std::vector<Key32> missing;
        for (const auto& id : ids) {
            if (id != held_id) missing.push_back(id);
        }
        return {missing, waiting_};
    }

    // Must stay declared before `held_id`: members are initialised in declaration order, and the
    // hash below reads these bytes.
    const Bytes held = Bytes(20, 3);
    const Key32 held_id = velkaron_crypto::derive::hash(held);

  private:
    Access access_;
    bool waiting_;
};

const Key32 LABEL = filled(0x11);
const Key32 ABSENT = filled(0x99);

Value message(sm::Body body) { return velkarond::net::to_value(Message{LABEL, std::move(body)}); }

// The opening message of a real exchange under LABEL; `front()` relies on the opener having
// produced at least one message.
Value turn() {
    auto started = velkaron_sync::exchange::Opener::make(LABEL, {}, std::nullopt, 4, std::nullopt);
    return velkarond::net::to_value(started.messages.front());
}

TEST(NetSyncOps, EachOpUnderEachAccess) {
    // Used for its id only. Each hub made in the loop hashes the same 20 bytes, so this id is
    // valid for all of them.
    const OneObject probe(Access::full(), false);
    // One held id and one absent id, so a wrong answer shows up whether it sends too much or too
    // little.
    const Value want = message(sm::Want{{probe.held_id, ABSENT}});
    const Value objects = message(sm::Objects{{Bytes(5, 1)}});
    const Value announced = message(sm::IdList{{probe.held_id, ABSENT}});
    const Value answer = message(sm::Answer{sm::Status::Decoded, 0, {}});
    const std::vector<std::pair<const char*, Access>> accesses{
        {"full", Access::full()},           {"pairing log", Access::pairing_log(filled(1))},
        {"person log", Access::person_log(filled(1))}, {"read only", Access::read_only()},
        {"push only", Access::push_only()}, {"refused", Access::refused()},
    };
    // Per access: want answered, objects taken in, ids fetched.
    const std::map<std::string, std::array<bool, 3>> allowed{
        {"full", {true, true, true}},        {"pairing log", {false, true, false}},
        {"person log", {true, true, true}},  {"read only", {true, false, false}},
        {"push only", {false, true, true}},  {"refused", {false, false, false}},
    };
    for (const auto& [name, access] : accesses) {
        // Both tables must use the same names: `at` throws for an access without a row. The
        // bindings follow the column order of the array.
        const auto& [reads, writes, announces] = allowed.at(name);
        OneObject hub(access, false);

        // A want ends in Finish even when the peer may not read; the refusal shows only as an
        // empty list of answers.
        auto s = first_step(hub, want);
        EXPECT_EQ(s.kind, Kind::Finish) << name;
        // Answered with what is held; otherwise finished with nothing sent.
        EXPECT_EQ(s.answers.size(), reads ? 1u : 0u) << name;
        // EXPECT_EQ does not stop the test, so the emptiness check keeps `front()` from being
        // called on an empty vector after a failure.
        if (reads && !s.answers.empty()) {
            EXPECT_EQ(s.answers.front().objects()->objects, std::vector<Bytes>{hub.held}) << name;
        }

        // Taking objects and fetching announced ids are separate rights: under "pairing log" these
        // objects give Ingest, while the id list below gives Nothing.
        s = first_step(hub, objects);
        EXPECT_EQ(s.kind, writes ? Kind::Ingest : Kind::Nothing) << name;
        if (writes) {
            EXPECT_EQ(s.objects, std::vector<Bytes>{Bytes(5, 1)}) << name;
        }

        s = first_step(hub, announced);
        EXPECT_EQ(s.kind, announces ? Kind::Fetch : Kind::Nothing) << name;
        if (announces) {
            // Two ids were announced and one is held, so only ABSENT is left to fetch.
            EXPECT_EQ(s.missing, std::vector<Key32>{ABSENT}) << name;
        }

        // Exchange is expected even for a refused peer, so this kind by itself does not tell the
        // caller that the peer may read or write.
        s = first_step(hub, turn());
        EXPECT_EQ(s.kind, Kind::Exchange) << name;

        // An answer cannot open a stream, whatever the access. This step is a temporary, so `s`
        // below is still the Exchange step and its label is the one checked.
        EXPECT_EQ(first_step(hub, answer).kind, Kind::Reset) << name;
        EXPECT_EQ(s.label, LABEL);
    }
}

TEST(NetSyncOps, AnnouncedIdsAllHeld) {
    OneObject quiet(Access::full(), false);
    const Value held = message(sm::IdList{{quiet.held_id}});
    EXPECT_EQ(first_step(quiet, held).kind, Kind::Nothing);
    // A log that waits for missing parents is reconciled instead.
    OneObject waiting(Access::full(), true);
    // Same message and same held object as above; only the waiting flag differs, and it turns
    // Nothing into Reconcile.
    EXPECT_EQ(first_step(waiting, held).kind, Kind::Reconcile);
}

TEST(NetSyncOps, OlderSoftwareAndMalformedMessages) {
    OneObject hub(Access::full(), false);
    // Builds the record by hand: key 0 holds the op number, key 1 the label, and nothing else is
    // ever added.
    const auto op = [](std::uint64_t n, bool labelled) {
        Record r;
        r.insert(0, Value(n));
        if (labelled) r.insert(1, Value(LABEL));
        return Value(std::move(r));
    };
    struct Case {
        const char* name;
        Value first;
        Kind kind;
        std::optional<std::uint64_t> older;
    };
    // With a label, ops 1 and 5 are drained and reported in `older`, while op 9 is drained without
    // a number. Op 2 is known but lacks its ids, so it resets, as does a missing label or a value
    // that is no record.
    const std::vector<Case> cases{
        {"op 1", op(1, true), Kind::Drain, 1},
        {"op 5", op(5, true), Kind::Drain, 5},
        {"op 9", op(9, true), Kind::Drain, std::nullopt},
        {"op 1 without a label", op(1, false), Kind::Reset, std::nullopt},
        {"a want without ids", op(2, true), Kind::Reset, std::nullopt},
        {"not a record", Value(std::uint64_t{2}), Kind::Reset, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto s = first_step(hub, c.first);
        EXPECT_EQ(s.kind, c.kind) << c.name;
        EXPECT_EQ(s.older, c.older) << c.name;
    }
}

}  // namespace
