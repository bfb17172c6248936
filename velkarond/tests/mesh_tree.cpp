// The mesh tree's rules on a fake clock: the flood gate, own frames coming
// back, parents and stop words, resume words from haves, the six forwarded
// speakers, presence flooding and the counts of who is on the call.

#include <gtest/gtest.h>

#include <functional>

#include "velkarond/calls/mesh_tree.hpp"
#include "velkarond/tests/mesh_names.hpp"

namespace mesh_tree_tests {

using namespace velkarond::mesh;
// Drives a single Tree by hand and compares what it returns, since the tree sends nothing itself:
// a Turn holds the links to forward to, whether the frame is accepted, and whether to answer with
// a stop word. Each case gets its own Bed, whose clock moves only when the case moves it, so time
// limits are tried exactly at their edges. Links come first, as frames and words over an unknown
// link have no effect. Most frames go through Bed::voice, which asks the tree whether they are
// new; some cases pass that flag themselves.
MESH_TEST_NAMES;
using namespace std::chrono_literals;

const Id me = id_of(0xee);
// The fill bytes rise from A to D, which is also the order in which the expected lists of links
// are written.
const LinkKey A = link_of(1), B = link_of(2), C = link_of(3), D = link_of(4);
const Id X = id_of(0x10), Y = id_of(0x20);

struct Bed {
    Tree tree = Tree::make(me);
    Instant now = Clock::time_point(1000s);

    void links(std::initializer_list<LinkKey> keys) {
        for (const auto& k : keys) tree.add_link(k, true, now);
    }
    // A verified voice (or presence) frame as a link reader hands it on.
    Turn voice(const LinkKey& from, const Id& id, std::uint32_t n, bool empty = false) {
        // is_new is evaluated as an argument, so it sees the tree as it was before on_frame marks
        // the counter.
        return tree.on_frame(from, id, n, empty, tree.is_new(id, n), now);
    }
    static std::vector<LinkKey> keys(std::initializer_list<LinkKey> k) { return k; }
};

struct Case {
    const char* what;
    // Returns nothing because gtest's ASSERT macros need that; a failed one leaves only its own
    // case, and the next still runs.
    std::function<void(Bed&)> run;
};

const Case cases[] = {
    {"the 501st frame in a second is refused; a new second opens a window of one",
     [](Bed& b) {
         b.links({A});
         for (int i = 0; i < 500; ++i) ASSERT_TRUE(b.tree.admit(A, b.now + std::chrono::milliseconds(i)));
         // The window is fixed, not sliding: it opened with the first frame at 0 ms, so 999 ms
         // still falls in it, and 1 s starts a new one at count 1.
         EXPECT_FALSE(b.tree.admit(A, b.now + 999ms));
         EXPECT_TRUE(b.tree.admit(A, b.now + 1s));
         EXPECT_EQ(b.tree.links.at(A).window_count, 1u);
         EXPECT_FALSE(b.tree.admit(B, b.now));
     }},
    {"this device's voice coming back is never taken; one stop word a second",
     [](Bed& b) {
         b.links({A, B});
         // The frame is passed as new and is refused all the same, because its id is the tree's
         // own. The stop word asks the link to send this voice back no more.
         EXPECT_EQ(b.tree.on_frame(A, me, 1, false, true, b.now), (Turn{{}, false, true}));
         b.now += 500ms;
         EXPECT_EQ(b.tree.on_frame(A, me, 2, false, true, b.now), (Turn{{}, false, false}));
         // The limit of one stop word a second is kept per link, so B gets its own although A was
         // told 500 ms ago.
         EXPECT_EQ(b.tree.on_frame(B, me, 2, false, true, b.now), (Turn{{}, false, true}));
         b.now += 500ms;
         EXPECT_EQ(b.tree.on_frame(A, me, 3, false, true, b.now), (Turn{{}, false, true}));
         EXPECT_EQ(b.tree.on_frame(A, me, 4, true, true, b.now), (Turn{{}, false, false}));
         EXPECT_FALSE(b.tree.is_new(me, 99));
         EXPECT_EQ(b.tree.on_it(b.now), 1u);
     }},
    {"a frame that failed its checks is dropped and leaves nothing behind",
     [](Bed& b) {
         b.links({A, B});
         // Not new, yet from an id with no entry in seen: that tells a failed check from a
         // duplicate, and such a frame must not make its link a parent.
         EXPECT_EQ(b.tree.on_frame(A, X, 1, false, false, b.now), Turn{});
         EXPECT_TRUE(b.tree.seen.empty());
         EXPECT_TRUE(b.tree.parents.empty());
         EXPECT_EQ(b.tree.on_frame(link_of(9), X, 1, false, true, b.now), Turn{});
     }},
    {"a duplicate over one of two parents is dropped; over a third link it gets a stop word",
     [](Bed& b) {
         b.links({A, B, C, D});
         // A new frame goes to each link but the one it came by.
         EXPECT_EQ(b.voice(A, X, 1), (Turn{b.keys({B, C, D}), true, false}));
         EXPECT_EQ(b.voice(B, X, 1), Turn{});  // B becomes a second parent
         EXPECT_EQ(b.tree.parents.at(X).size(), 2u);
         EXPECT_EQ(b.voice(B, X, 1), Turn{});
         // A and B fill the two places, so C is told to stop and is not made a parent.
         EXPECT_EQ(b.voice(C, X, 1), (Turn{{}, false, true}));
         EXPECT_FALSE(b.tree.parents.at(X).contains(C));
         EXPECT_EQ(b.voice(C, X, 1), Turn{});  // within the second: no second stop
     }},
    {"a new frame over a third link replaces the stalest parent and goes on",
     [](Bed& b) {
         b.links({A, B, C});
         b.voice(A, X, 1);
         b.now += 10ms;
         b.voice(B, X, 2);  // B: first = now
         b.now += 10ms;
         EXPECT_EQ(b.voice(C, X, 3), (Turn{b.keys({A, B}), true, false}));
         const auto& p = b.tree.parents.at(X);
         EXPECT_EQ(p.size(), 2u);
         // A last brought something new at 0 ms and B at 10 ms, so A gives way to C. A still gets
         // the frame, since losing its place as a parent does not stop what is sent to it.
         EXPECT_FALSE(p.contains(A));
         EXPECT_TRUE(p.contains(C));
     }},
    {"parents expire two seconds after their last frame",
     [](Bed& b) {
         b.links({A, B, C});
         b.voice(A, X, 1);
         b.voice(B, X, 1);
         // Exactly two seconds already counts as expired.
         b.now += 2s;
         // Both parents are gone: C becomes the one parent, and a duplicate there says nothing.
         EXPECT_EQ(b.voice(C, X, 1), Turn{});
         EXPECT_EQ(b.tree.parents.at(X).size(), 1u);
         EXPECT_TRUE(b.tree.parents.at(X).contains(C));
     }},
    {"resume words add parents past two; a duplicate over one that brought nothing new stops it",
     [](Bed& b) {
         b.links({A, B, C, D});
         b.voice(A, X, 100);
         b.voice(B, X, 100);
         // 111 is 11 ahead of 100, enough to ask for a resume. Asking makes the link a parent at
         // once, beyond the usual two, before any frame has come over it.
         EXPECT_EQ(b.tree.on_word(C, Word::have({{X, 111}}), b.now), std::vector<Id>{X});
         EXPECT_EQ(b.tree.on_word(D, Word::have({{X, 111}}), b.now), std::vector<Id>{X});
         EXPECT_EQ(b.tree.parents.at(X).size(), 4u);
         b.now += 1s;
         EXPECT_EQ(b.voice(C, X, 101), (Turn{b.keys({A, B, D}), true, false}));
         EXPECT_TRUE(b.voice(B, X, 102).accept);
         // D has brought nothing new: it is the stalest, and a duplicate over it stops it.
         EXPECT_EQ(b.voice(D, X, 101), (Turn{{}, false, true}));
         EXPECT_FALSE(b.tree.parents.at(X).contains(D));
         // A duplicate over a parent that is not the stalest says nothing.
         EXPECT_EQ(b.voice(C, X, 101), Turn{});
     }},
    {"seven speakers: the seventh is heard but held until one of six is quiet half a second",
     [](Bed& b) {
         b.links({A, B});
         for (std::uint8_t s = 1; s <= 6; ++s) {
             EXPECT_EQ(b.voice(A, id_of(s), 1), (Turn{b.keys({B}), true, false}));
             b.now += 1ms;
         }
         const Id seventh = id_of(7);
         // Being held concerns forwarding only: the seventh voice is accepted here but goes to no
         // other link.
         EXPECT_EQ(b.voice(A, seventh, 1), (Turn{{}, true, false}));
         for (std::uint32_t n = 2; n < 30; ++n) {
             b.now += 20ms;
             for (std::uint8_t s = 2; s <= 6; ++s) b.voice(A, id_of(s), n);  // speaker 1 falls quiet
             // Speaker 1 was last heard at 1000 s. The seventh speaks at 6 + 20 * (n - 1) ms after
             // that, so n = 25 (486 ms) is still held and n = 26 (506 ms) is the first to be
             // forwarded.
             const bool held = b.now - Clock::time_point(1000s) < 500ms;
             EXPECT_EQ(b.voice(A, seventh, n).targets.empty(), held) << n;
         }
     }},
    {"presence is flooded to every link once a second, stopped or not",
     [](Bed& b) {
         b.links({A, B, C});
         b.tree.on_word(C, Word::stop(X), b.now);
         std::size_t flooded = 0;
         for (std::uint32_t n = 1; n <= 10; ++n) {
             const auto t = b.voice(A, X, n, true);
             EXPECT_TRUE(t.accept);
             if (!t.targets.empty()) {
                 EXPECT_EQ(t.targets, b.keys({B, C}));
                 ++flooded;
             }
             b.now += 200ms;
         }
         // The frames come at 0, 200, up to 1800 ms, so n = 1 and n = 6 are flooded. The other
         // eight are accepted but not passed on.
         EXPECT_EQ(flooded, 2u);
         EXPECT_EQ(b.voice(B, X, 10, true), Turn{});  // a duplicate presence
     }},
    {"a stopped link gets the participant's voice again only after a resume word",
     [](Bed& b) {
         b.links({A, B});
         b.tree.on_word(B, Word::stop(X), b.now);
         EXPECT_EQ(b.voice(A, X, 1).targets, std::vector<LinkKey>{});
         b.tree.on_word(B, Word::resume(X), b.now);
         EXPECT_EQ(b.voice(A, X, 2).targets, b.keys({B}));
         b.tree.on_word(B, Word::stop(me), b.now);
         EXPECT_EQ(b.tree.own_targets(false), b.keys({A}));
         // A stop word for this device's own id holds back its voice on that link, never its
         // presence.
         EXPECT_EQ(b.tree.own_targets(true), b.keys({A, B}));
     }},
    {"haves 11 behind give one resume a second; 10 behind, own id or too soon give none",
     [](Bed& b) {
         b.links({A, B});
         b.voice(A, X, 100);
         b.voice(A, Y, 100);
         // Against the latest of 100, 111 is 11 ahead and 110 only 10, so X alone is asked for;
         // the tree's own id is passed over however high its number.
         EXPECT_EQ(b.tree.on_word(B, Word::have({{X, 111}, {Y, 110}, {me, 500}}), b.now),
                   std::vector<Id>{X});
         // The wait counts from the last time X was asked for on this link, however far behind it
         // now is.
         EXPECT_EQ(b.tree.on_word(B, Word::have({{X, 120}}), b.now + 999ms), std::vector<Id>{});
         EXPECT_EQ(b.tree.on_word(B, Word::have({{X, 120}}), b.now + 1s), std::vector<Id>{X});
         // An id never heard here is as far behind as can be.
         const Id Z = id_of(0x30);
         EXPECT_EQ(b.tree.on_word(B, Word::have({{Z, 1}}), b.now), std::vector<Id>{Z});
         EXPECT_EQ(b.tree.on_word(link_of(9), Word::have({{Z, 1}}), b.now), std::vector<Id>{});
     }},
    {"haves are owed for stopped participants heard within half a second",
     [](Bed& b) {
         b.links({A, B, C});
         b.tree.on_word(B, Word::stop(X), b.now);
         b.tree.on_word(C, Word::stop(me), b.now);
         b.voice(A, X, 7);
         b.tree.sent(42, b.now);
         using Owed = std::vector<std::pair<LinkKey, Word>>;
         // Each stopped link learns the latest counter of the voice it no longer gets, so it can
         // notice falling behind. A stopped nobody and is left out.
         EXPECT_EQ(b.tree.haves(false, b.now),
                   (Owed{{B, Word::have({{X, 7}})}, {C, Word::have({{me, 42}})}}));
         // With true each link gets a word, even an empty one. At exactly 500 ms neither X nor
         // this device's own voice is recent enough to be listed.
         EXPECT_EQ(b.tree.haves(true, b.now + 500ms),
                   (Owed{{A, Word::have({})}, {B, Word::have({})}, {C, Word::have({})}}));
     }},
    {"counts of who is heard leave this device out and sort by bytes",
     [](Bed& b) {
         EXPECT_EQ(b.tree.on_it(b.now), 1u);
         // A tree without an id of its own does not count itself, and sent leaves no entry in
         // seen.
         Tree carrying = Tree::make(std::nullopt);
         EXPECT_EQ(carrying.on_it(b.now), 0u);
         carrying.sent(1, b.now);
         EXPECT_TRUE(carrying.seen.empty());
         b.links({A});
         EXPECT_TRUE(b.tree.any_person());
         b.voice(A, Y, 1);
         b.now += 5s;
         b.voice(A, X, 1, true);
         // Y was heard first, yet X comes first because 0x10 sorts before 0x20. Presence counts as
         // being heard.
         EXPECT_EQ(b.tree.others_heard(b.now), (std::vector<Id>{X, Y}));
         EXPECT_EQ(b.tree.on_it(b.now), 3u);
         EXPECT_EQ(b.tree.others_but(X, b.now), 1u);
         EXPECT_EQ(b.tree.last_fresh(), b.now);
         // Y is now 12 s old and X 7 s: the first is no longer counted, the second still is. Link
         // A is judged alike below, 7 s after its last frame and then 12 s after it.
         b.now += 7s;
         EXPECT_EQ(b.tree.others_heard(b.now), std::vector<Id>{X});
         EXPECT_FALSE(b.tree.heard_lately(Y, b.now));
         EXPECT_EQ(b.tree.silent(b.now), std::vector<LinkKey>{});
         EXPECT_EQ(b.tree.silent(b.now + 5s), std::vector<LinkKey>{A});
         b.tree.forget(X);
         EXPECT_EQ(b.tree.others(b.now), 0u);
     }},
    {"links come and go, and take their parent entries with them",
     [](Bed& b) {
         EXPECT_TRUE(b.tree.add_link(A, false, b.now));
         EXPECT_FALSE(b.tree.any_person());
         // False says that the link was already there, but the flag is still taken over, so
         // any_person becomes true.
         EXPECT_FALSE(b.tree.add_link(A, true, b.now));
         EXPECT_TRUE(b.tree.any_person());
         b.links({B});
         b.voice(A, X, 1);
         b.tree.remove_link(A);
         EXPECT_FALSE(b.tree.has_link(A));
         // The entry for X remains, only without A, so at finds an empty set rather than throwing.
         EXPECT_TRUE(b.tree.parents.at(X).empty());
         EXPECT_FALSE(b.tree.may_ask(A, X, b.now));
     }},
};

TEST(MeshTree, EdgeCasesOnAFakeClock) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Bed for each case keeps links, marks and time from one case out of the next, so
        // cases can be added or reordered freely.
        Bed bed;
        c.run(bed);
    }
}

}  // namespace mesh_tree_tests
