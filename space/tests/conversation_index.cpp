// The conversation index against the walk of every message it replaces: random conversations of
// two people, written on the heads and beside them, with edits, deletions, restores, moves,
// reactions, texts taken away and read markers, in a replica that takes the entries in a
// shuffled order as well; after every step the index kept up to date, and one built afresh,
// must answer as relationship::messages, before_place and read_by do.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "space/conversation_index.hpp"
#include "space/relationship.hpp"
#include "space/tests/relationship_fixture.hpp"

namespace {

namespace rel = velkaron_space::relationship;
using rel::ConversationIndex;
using rel::Message;
using rel::ReadBy;
using velkaron_encoding::value::Value;
using velkaron_space::entry::Id32;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::SpaceOp;
using velkaron_space::space::Space;
using velkaron_space::state::ROOT;
using velkaron_space::state::Touches;
using velkaron_space::testing::ops_of;
using velkaron_space::testing::replica_of;
using velkaron_space::testing::sealed_of;
using velkaron_space::testing::Shared;

std::string hex(const NodeId& id) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : id) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::vector<NodeId> ids_of(const std::vector<Message>& messages) {
    std::vector<NodeId> out;
    for (const Message& m : messages) out.push_back(m.id);
    return out;
}

// Newest first through the index, turned oldest first.
std::vector<NodeId> walked(const Space& space, const ConversationIndex& index, std::size_t slot) {
    std::vector<NodeId> out;
    while (const auto* n = index.previous(space, slot)) out.push_back(n->id);
    std::ranges::reverse(out);
    return out;
}

std::optional<NodeId> prefix_walk(const std::vector<Message>& messages, std::string_view prefix) {
    if (prefix.empty()) return std::nullopt;
    std::optional<NodeId> found;
    for (const Message& m : messages) {
        if (!hex(m.id).starts_with(prefix)) continue;
        if (found) return std::nullopt;
        found = m.id;
    }
    return found;
}

// Every answer of the index against the walk, for the space as it stands.
void agree(const Space& space, const ConversationIndex& index, const Shared& f, std::mt19937& random,
           const std::vector<NodeId>& nodes) {
    const auto messages = rel::messages(space);
    ASSERT_EQ(index.count(), messages.size());
    ASSERT_EQ(walked(space, index, SIZE_MAX), ids_of(messages));
    const auto* newest = index.newest(space);
    EXPECT_EQ(newest ? std::optional(newest->id) : std::nullopt,
              messages.empty() ? std::nullopt : std::optional(messages.back().id));
    // Places of messages and of other nodes: the same count before them, the same messages.
    for (int k = 0; k < 4 && !nodes.empty(); ++k) {
        const NodeId& id = nodes[random() % nodes.size()];
        const auto place = rel::message_place(space, id);
        if (!place) continue;
        const auto slot = index.end_before(space, place);
        const auto n = rel::before_place(space, messages, *place);
        ASSERT_EQ(index.count_before(slot), n);
        const std::vector<NodeId> all = ids_of(messages);
        ASSERT_EQ(walked(space, index, slot), std::vector<NodeId>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    for (const Message& m : messages) {
        const std::string written = hex(m.id);
        for (std::size_t len : {1u, 2u, 3u, 32u}) ASSERT_EQ(index.by_prefix(written.substr(0, len)), prefix_walk(messages, written.substr(0, len)));
    }
    EXPECT_EQ(index.by_prefix(""), std::nullopt);
    for (const auto* who : {&f.a, &f.b}) {
        const auto read = rel::read_by(space, who->id(), messages);
        ReadBy one(space, who->id());
        ReadBy kept(space, who->id(), index.markers());
        // Marks of messages read here, as the account keeps them.
        ReadBy marked(space, who->id(), index.markers());
        std::vector<bool> with_marks = read;
        if (!messages.empty()) {
            const Message& mark = messages[random() % messages.size()];
            marked.add_entry(mark.entry);
            for (std::size_t i = 0; i < messages.size(); ++i)
                if (messages[i].entry == mark.entry || space.graph().reaches(messages[i].entry, mark.entry))
                    with_marks[i] = true;
        }
        std::size_t unread = 0;
        std::size_t unread_marked = 0;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            ASSERT_EQ(one.read(messages[i].id, messages[i].entry), read[i]) << i;
            ASSERT_EQ(kept.read(messages[i].id, messages[i].entry), read[i]) << i;
            ASSERT_EQ(marked.read(messages[i].id, messages[i].entry), with_marks[i]) << i;
            if (messages[i].author == f.a.id()) continue;
            if (!read[i]) ++unread;
            if (!with_marks[i]) ++unread_marked;
        }
        // The index counts what is not a's own.
        EXPECT_EQ(index.unread(space, kept), unread);
        EXPECT_EQ(index.unread(space, marked), unread_marked);
    }
    EXPECT_EQ(index.others(), static_cast<std::size_t>(std::ranges::count_if(
                                  messages, [&](const Message& m) { return m.author != f.a.id(); })));
}

// A message and who wrote it (0: a, 1: b).
struct Said {
    NodeId id{};
    int by = 0;
};

// One random step of a conversation of a and b: an entry of a random op and a new message. What
// changes a message is written by its author, who alone may.
void step(Shared& f, std::mt19937& random, std::vector<Said>& messages, std::vector<NodeId>& nodes,
          std::vector<Id32>& entries) {
    const NodeId conv = f.conversation();
    int by = static_cast<int>(random() % 2);
    SpaceOp op = rel::create_message(conv, "m" + std::to_string(random() % 1000));
    bool message = true;
    // Only a node the state holds may be named.
    std::vector<Said> held;
    for (const Said& m : messages)
        if (f.state().node(m.id)) held.push_back(m);
    if (!held.empty()) {
        const Said m = held[random() % held.size()];
        message = false;
        const unsigned kind = random() % 14;
        if (kind <= 8 && kind != 3 && kind != 4) by = m.by;
        switch (kind) {
        case 0: op = rel::edit_message(m.id, "edited"); break;
        case 1: op = SpaceOp::delete_(m.id); break;
        case 2: op = SpaceOp::restore(m.id); break;
        case 3: op = rel::create_reaction(m.id, "+1"); break;
        case 4: op = rel::create_read_marker(conv, m.id); break;
        case 5: op = SpaceOp::set(m.id, 1, Value(std::uint64_t{7})); break;
        case 6: op = SpaceOp::mv(m.id, random() % 2 ? ROOT : conv, random() % 2 ? "message" : "moved"); break;
        case 7: op = SpaceOp::mv(m.id, conv, "a"); break;
        case 8: op = SpaceOp::set(m.id, 1, std::nullopt); break;
        default: message = true;
        }
    }
    // Mostly on the heads; now and then beside one of the last few entries, which the graph's
    // order may place before entries it holds.
    std::optional<std::vector<Id32>> on;
    if (entries.size() > 3 && random() % 4 == 0) on = std::vector<Id32>{entries[entries.size() - 1 - random() % 3]};
    const Id32 e = f.write(by ? f.b : f.a, ops_of(std::move(op), rel::create_message(conv, "two at once")), on);
    if (e == Id32{}) return;
    entries.push_back(e);
    for (std::uint64_t i : {0u, 1u}) nodes.push_back(Shared::made(e, i));
    if (message) messages.push_back({Shared::made(e), by});
    messages.push_back({Shared::made(e, 1), by});
}

TEST(ConversationIndex, AnswersAsTheWalkAfterEveryStep) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Shared f;
        ConversationIndex kept;
        std::vector<Said> messages;
        std::vector<NodeId> nodes;
        std::vector<Id32> entries;
        for (int i = 0; i < 40; ++i) {
            step(f, random, messages, nodes, entries);
            // Now and then its room given back, as a quiet daemon does, between two steps.
            if (i % 7 == 3) kept.shrink_to_fit();
            kept.sync(f.space(), f.a.id());
            agree(f.space(), kept, f, random, nodes);
            ConversationIndex fresh;
            fresh.sync(f.space(), f.a.id());
            ASSERT_EQ(walked(f.space(), fresh, SIZE_MAX), walked(f.space(), kept, SIZE_MAX));
            if (::testing::Test::HasFatalFailure()) return;
        }
        // Kept up to date step by step, built again only where the state itself was.
        EXPECT_LT(kept.rebuilds(), 20u);

        // A replica that takes the same entries in a shuffled order, some waiting for their
        // parents, each arrival refolding what lies after it.
        auto sealed = sealed_of(f.space());
        std::shuffle(sealed.begin() + 1, sealed.end(), random);
        Space replica = replica_of({sealed.front()}, f.a, f.states());
        ConversationIndex follows;
        for (std::size_t i = 1; i < sealed.size(); ++i) {
            (void)replica.receive(sealed[i], f.a.pairs());
            follows.sync(replica, f.a.id());
            agree(replica, follows, f, random, nodes);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_EQ(rel::messages(replica), rel::messages(f.space()));
    }
}

TEST(ConversationIndex, CarriedMessagesComeFirstAndReadByRank) {
    std::mt19937 random(7);
    Shared p;
    const NodeId conv = p.conversation();
    std::vector<NodeId> nodes;
    for (int i = 0; i < 5; ++i) nodes.push_back(Shared::made(p.write(i % 2 ? p.b : p.a, rel::create_message(conv, "old"))));
    p.write(p.b, rel::create_read_marker(conv, nodes[2]));
    Shared s(p, ops_of(SpaceOp::add_member(p.a.id(), 1), SpaceOp::add_member(p.b.id(), 1)));
    ConversationIndex index;
    index.sync(s.space(), s.a.id());
    agree(s.space(), index, s, random, nodes);
    for (int i = 0; i < 6; ++i) {
        nodes.push_back(Shared::made(s.write(i % 2 ? s.a : s.b, rel::create_message(conv, "new"))));
        if (i == 3) s.write(s.b, rel::create_read_marker(conv, nodes.back()), std::vector<Id32>{s.space().id()});
        index.sync(s.space(), s.a.id());
        agree(s.space(), index, s, random, nodes);
    }
    s.write(s.a, SpaceOp::delete_(conv));
    index.sync(s.space(), s.a.id());
    agree(s.space(), index, s, random, nodes);
    EXPECT_EQ(index.count(), 0u);
}

// More changes between two reads than the list of touches usually keeps are read, not built
// anew, while they are fewer than half the messages; past that the index builds itself anew.
TEST(ConversationIndex, ReadsABurstOfChangesAndRebuildsOnlyPastItsShare) {
    Shared f;
    const NodeId conv = f.conversation();
    const auto say = [&] {
        rel::Ops ops;
        for (int i = 0; i < 50; ++i) ops.push_back(rel::create_message(conv, "one of many"));
        f.write(f.a, std::move(ops));
    };
    for (int i = 0; i < 80; ++i) say();
    ConversationIndex kept;
    kept.sync(f.space(), f.a.id());
    const auto rebuilt = kept.rebuilds();
    const auto& touches = f.state().touches();
    const auto agrees = [&] {
        ConversationIndex fresh;
        fresh.sync(f.space(), f.a.id());
        EXPECT_EQ(kept.count(), fresh.count());
        EXPECT_EQ(walked(f.space(), kept, SIZE_MAX), walked(f.space(), fresh, SIZE_MAX));
    };

    for (const auto from = touches.end(); touches.end() - from < 3 * Touches::KEPT / 2;) say();
    kept.sync(f.space(), f.a.id());
    EXPECT_EQ(kept.rebuilds(), rebuilt);
    agrees();

    const std::size_t share = kept.slots() / 2;
    for (const auto from = touches.end(); touches.end() - from < share + Touches::KEPT;) say();
    kept.sync(f.space(), f.a.id());
    EXPECT_EQ(kept.rebuilds(), rebuilt + 1);
    agrees();
}

}  // namespace
