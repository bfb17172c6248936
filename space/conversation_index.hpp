#pragma once
// The messages of a conversation kept in conversation order while the state changes, so that a
// page of them, the newest one and the count of unread ones cost what they read, not the whole
// history. It is kept beside a held space, read under the same lock as the space, and brought
// up to date from the nodes the state changed since (State::touches); it answers as
// relationship::messages and read_by do.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "space/relationship.hpp"

namespace velkaron_space::relationship {

// Whether an identity has read a message, asked one message at a time: the answers read_by
// gives, without its walk of everything in the past of the marker writes.
class ReadBy {
  public:
    // The identity's live read markers are found among the conversation's children, or given.
    ReadBy(const Space& space, const Id32& identity);
    ReadBy(const Space& space, const Id32& identity, std::span<const NodeId> markers);
    // Every message whose entry is this one or lies in its past counts as read too.
    void add_entry(const Id32& entry);
    bool read(const NodeId& message, const Id32& entry) const;

    // Positions in the graph's order: every entry before covered() is read, none after last().
    std::uint64_t covered() const noexcept { return covered_; }
    std::optional<std::uint64_t> last() const noexcept { return last_; }
    // Carried messages: all read, read up to a rank, and whether entries added count for them.
    bool all_carried() const noexcept { return genesis_seen_; }
    std::optional<std::uint64_t> carried_upto() const noexcept { return top_carried_; }
    bool has_entries() const noexcept { return !entries_.empty(); }

  private:
    void add_write(std::uint32_t number);
    // The entry is a write or lies in the past of one.
    bool seen(const Id32& entry) const;
    void take(const Node& marker, const Id32& identity);

    const Space* space_;
    // Graph numbers of the marker writes and of the entries added.
    std::vector<std::uint32_t> writes_;
    std::vector<Id32> entries_;
    std::optional<std::uint64_t> top_carried_;
    bool genesis_seen_ = false;
    std::uint64_t covered_ = 0;
    std::optional<std::uint64_t> last_;
};

class ConversationIndex {
  public:
    // Brings the index up to date with the space; `me` tells one's own messages from others'.
    void sync(const Space& space, const std::optional<Id32>& me);
    // Gives back the room its tables grew ahead of the messages they hold (a rebuild makes
    // them to fit).
    void shrink_to_fit();

    // The live messages that read, as relationship::messages lists them (none while the
    // conversation is deleted).
    std::size_t count() const;
    // The slot before which stand the messages whose place is before `place`; the end without one.
    std::size_t end_before(const Space& space, const std::optional<Place>& place) const;
    // How many messages stand before the slot.
    std::size_t count_before(std::size_t slot) const;
    // The message before the slot, moving the slot onto it; null when there is none.
    const Node* previous(const Space& space, std::size_t& slot) const;
    const Node* newest(const Space& space) const;
    // The one message whose id written as lower-case hex begins with the text; none for an
    // empty text, no match or a second match.
    std::optional<NodeId> by_prefix(std::string_view prefix) const;
    // The messages not read by `read` and not one's own (the `me` of the last sync).
    std::size_t unread(const Space& space, const ReadBy& read) const;
    // The messages not one's own.
    std::size_t others() const;
    // The read markers under the conversation, deleted or not.
    std::span<const NodeId> markers() const noexcept { return markers_; }

    // Ends of the state this index was built from, for tests: rebuilds and the slots kept.
    std::uint64_t rebuilds() const noexcept { return rebuilds_; }
    std::size_t slots() const noexcept { return items_.size(); }

  private:
    // A message node under the conversation that has a place, whether it reads now or not:
    // `number` is its creating entry's number in the graph, or CARRIED.
    struct Item {
        NodeId id{};
        std::uint32_t number = 0;
        std::uint8_t flags = 0;
    };
    static constexpr std::uint32_t CARRIED = UINT32_MAX;
    static constexpr std::uint8_t READS = 1;   // live, with a text
    static constexpr std::uint8_t OTHERS = 2;  // reads and is not one's own
    static constexpr std::uint8_t GONE = 4;    // taken out, to be dropped

    // Counts of flagged slots, summed over prefixes (a Fenwick tree).
    class Tally {
      public:
        void build(const std::vector<Item>& items, std::uint8_t flag);
        void push(bool one);
        void add(std::size_t slot, int delta);
        std::size_t before(std::size_t slot) const;
        std::size_t total() const { return before(tree_.size()); }
        void shrink_to_fit() { tree_.shrink_to_fit(); }

      private:
        std::vector<std::uint32_t> tree_;
    };

    void rebuild(const Space& space, const std::optional<NodeId>& conversation);
    // Looks at one node again: in, out, or its flags changed.
    void update(const Space& space, const NodeId& id, std::vector<Item>& added, bool& moved);
    std::uint8_t flags_of(const Node& node) const;
    // (carried first, rank) of a slot or a node.
    std::pair<bool, std::uint64_t> rank_of(const Space& space, const Item& item) const;
    bool before(const Space& space, const Item& a, const Item& b) const;
    bool before(const Space& space, const Item& a, const Place& p) const;
    std::optional<std::size_t> find(const Space& space, const NodeId& id, const Node* node) const;
    void set_flags(std::size_t slot, std::uint8_t flags);

    std::vector<Item> items_;
    // Message nodes under the conversation whose creating entry the graph does not hold yet.
    std::vector<NodeId> unplaced_;
    std::vector<NodeId> markers_;
    Tally reads_;
    Tally others_;
    std::optional<NodeId> conversation_;
    bool live_ = false;
    std::optional<Id32> me_;
    std::uint64_t stamp_ = 0;
    std::uint64_t read_upto_ = 0;
    std::size_t graph_size_ = 0;
    std::uint64_t rebuilds_ = 0;
};

}  // namespace velkaron_space::relationship
