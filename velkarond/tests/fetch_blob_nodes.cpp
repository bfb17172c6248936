// The nodes kept from plan to plan that may name a blob: on random
// histories of messages, attachments, notes, edits, deletes, restores,
// concurrent writers and a carried state, what a plan lists looking only at
// them is what it lists walking every node and every message.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "space/files.hpp"
#include "space/relationship.hpp"
#include "space/tests/relationship_fixture.hpp"
#include "velkarond/fetch/blob_nodes.hpp"
#include "velkarond/fetch/wanted.hpp"

namespace fetch_blob_nodes_test {

namespace rel = velkaron_space::relationship;
namespace fetch = velkarond::fetch;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::SpaceOp;
using velkaron_space::state::ROOT;
using velkaron_space::testing::Shared;
using Key32 = velkarond::sched::Key32;

fetch::BlobRef blob(std::uint32_t tag) {
    fetch::BlobRef b;
    b.id.fill(static_cast<std::uint8_t>(tag));
    b.id[1] = static_cast<std::uint8_t>(tag >> 8);
    b.size = 1000 + tag;
    return b;
}

rel::Attachment attachment(std::uint32_t tag) {
    rel::Attachment a;
    a.name = (tag % 3 == 0 ? "photo" : "file") + std::to_string(tag) + (tag % 3 == 0 ? ".jpg" : ".bin");
    a.content = blob(tag).to_record();
    return a;
}

Value attachments_value(const std::vector<rel::Attachment>& list) {
    List out;
    for (const auto& a : list) out.emplace_back(a.to_record());
    return Value(std::move(out));
}

// Writes random changes into a conversation and checks after each that
// the kept nodes give the full walk's lists.
class History {
  public:
    // `one_writer`: only a writes, always on the heads.
    History(Shared& s, std::uint32_t seed, bool one_writer = false) : s_(s), random_(seed), one_writer_(one_writer) {}

    void step() {
        const int writer = one_writer_ ? 0 : static_cast<int>(pick(2));
        const auto& who = person(writer);
        // Now and then on older heads: an arrival in the middle refolds.
        std::optional<std::vector<velkaron_space::entry::Id32>> on;
        if (!one_writer_ && !old_heads_.empty() && pick(5) == 0) on = old_heads_[pick(old_heads_.size())];
        old_heads_.push_back(s_.space().heads());
        const auto conv = s_.conversation();
        switch (pick(10)) {
            case 0:
            case 1:
                messages_.push_back({Shared::made(s_.write(who, rel::create_message(conv, "words"), on)), writer});
                break;
            case 2:
            case 3: {
                std::vector<rel::Attachment> list;
                for (std::uint32_t n = 1 + pick(2); n > 0; --n) list.push_back(attachment(next_tag_++));
                messages_.push_back({Shared::made(s_.write(who, rel::create_with(conv, "see", std::nullopt, list), on)), writer});
                break;
            }
            case 4: {
                if (messages_.empty()) break;
                // Attachments given later, taken away, or the field set to
                // text, by the message's author.
                const auto [message, author] = any(messages_);
                switch (pick(3)) {
                    case 0:
                        s_.write(person(author), SpaceOp::set(message, 2, attachments_value({attachment(next_tag_++)})), on);
                        break;
                    case 1:
                        s_.write(person(author), SpaceOp::set(message, 2, std::nullopt), on);
                        break;
                    default:
                        s_.write(person(author), SpaceOp::set(message, 2, Value("no list")), on);
                }
                break;
            }
            case 5: {
                auto& list = pick(2) == 0 || notes_.empty() ? messages_ : notes_;
                if (list.empty()) break;
                const auto [node, author] = any(list);
                s_.write(person(author), pick(3) == 0 ? SpaceOp::restore(node) : SpaceOp::delete_(node), on);
                break;
            }
            case 6:
                notes_.push_back({Shared::made(s_.write(
                                      who,
                                      SpaceOp::create(velkaron_space::entry::NodeKind::uint(40), ROOT,
                                                      "note" + std::to_string(pick(1000)),
                                                      Record().with(1, Value(blob(next_tag_++).to_record()))),
                                      on)),
                                  writer});
                break;
            case 7: {
                if (notes_.empty()) break;
                const auto [note, author] = any(notes_);
                s_.write(person(author),
                         SpaceOp::set(note, 1, pick(2) == 0 ? Value(blob(next_tag_++).to_record()) : Value(7u)), on);
                break;
            }
            case 8:
                if (messages_.empty()) break;
                s_.write(who, rel::create_reaction(any(messages_).first, "+1"), on);
                break;
            default:
                s_.write(who, rel::shared_files(std::vector{attachment(next_tag_++)}, ROOT), on);
        }
    }

    // The lists with the kept nodes against those of the whole walk.
    void check(fetch::BlobNodes& kept, std::uint64_t generation, const std::string& where) {
        const auto& space = s_.space();
        const fetch::NodeSet* only = kept.of(space.id(), space, generation);
        ASSERT_NE(only, nullptr) << where;
        const auto ids = [](const std::vector<fetch::BlobRef>& list) {
            std::vector<Key32> out;
            for (const auto& b : list) out.push_back(b.id);
            return out;
        };
        EXPECT_EQ(ids(fetch::state_blobs(space, only)), ids(fetch::state_blobs(space))) << where;
        EXPECT_EQ(fetch::attached_messages(space, only), rel::messages_with_attachments(space)) << where;
        const auto pins = [](const std::string& path) { return path.ends_with("7.bin"); };
        const auto keep = [](const std::string& path, const fetch::BlobRef& b) {
            return fetch::in_pins_or_small_image(path, b, {"P/file1.bin"});
        };
        const Key32 b = s_.b.id();
        const auto member = [&](const Key32& who) { return who == b; };
        for (const bool on_demand : {false, true}) {
            const auto paths = [](const std::vector<fetch::File>& list) {
                std::vector<std::pair<std::string, Key32>> out;
                for (const auto& [path, blob] : list) out.emplace_back(path, blob.id);
                return out;
            };
            EXPECT_EQ(paths(fetch::wanted_of_contact(space, "P", on_demand, keep, only)),
                      paths(fetch::wanted_of_contact(space, "P", on_demand, keep)))
                << where;
            EXPECT_EQ(fetch::wanted_of_group(space, "G", s_.a.id(), member, on_demand, pins, only),
                      fetch::wanted_of_group(space, "G", s_.a.id(), member, on_demand, pins))
                << where;
        }
    }

  private:
    // A node and who made it (0: a, 1: b): only its maker changes it.
    using Made = std::pair<NodeId, int>;

    std::uint32_t pick(std::size_t n) { return static_cast<std::uint32_t>(random_() % n); }
    Made any(const std::vector<Made>& list) { return list[pick(list.size())]; }
    const velkaron_space::testing::Person& person(int n) const { return n == 0 ? s_.a : s_.b; }

    Shared& s_;
    std::mt19937 random_;
    bool one_writer_ = false;
    std::vector<Made> messages_;
    std::vector<Made> notes_;
    std::vector<std::vector<velkaron_space::entry::Id32>> old_heads_;
    std::uint32_t next_tag_ = 1;
};

TEST(FetchBlobNodes, KeptNodesListWhatTheWholeWalkListsInRandomHistories) {
    for (const auto& kind : {velkaron_space::testing::RELATIONSHIP, velkaron_space::testing::GROUP}) {
        for (std::uint32_t seed = 1; seed <= 6; ++seed) {
            Shared s(kind);
            History h(s, seed);
            fetch::BlobNodes kept;
            for (int step = 0; step < 60; ++step) {
                h.step();
                // Looked at every few changes, as passes come.
                if (step % 3 == seed % 3) h.check(kept, 1, "seed " + std::to_string(seed) + " step " + std::to_string(step));
            }
            h.check(kept, 1, "seed " + std::to_string(seed) + " at the end");
            // Another generation of the space: the nodes are found again.
            h.check(kept, 2, "seed " + std::to_string(seed) + " built anew");
        }
    }
}

// A successor starts from the carried state of its predecessor: the
// attachments and notes carried over are found in it, and those written
// after it in its entries.
TEST(FetchBlobNodes, ACarriedStateIsLookedAtWhole) {
    Shared before(velkaron_space::testing::RELATIONSHIP);
    History earlier(before, 9);
    for (int step = 0; step < 40; ++step) earlier.step();
    velkaron_space::space::Ops genesis;
    genesis.push_back(SpaceOp::add_member(before.a.id(), 1));
    genesis.push_back(SpaceOp::add_member(before.b.id(), 1));
    Shared after(before, std::move(genesis));
    ASSERT_TRUE(after.space().initial_state());
    // The successor's own entries, by its maker alone.
    History later(after, 10, true);
    fetch::BlobNodes kept;
    later.check(kept, 1, "at the start");
    for (int step = 0; step < 30; ++step) {
        later.step();
        later.check(kept, 1, "step " + std::to_string(step));
    }
    // The state carried is found in full, not only what was written since.
    EXPECT_FALSE(fetch::state_blobs(after.space()).empty());
}

}  // namespace fetch_blob_nodes_test
