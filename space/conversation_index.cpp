/*
 * Keeps a conversation's messages in a sorted table of slots, with two prefix-count trees beside
 * it, and answers paging, prefix and unread questions from them. A sync compares its stored marks
 * with the space, then either builds the table anew or looks again at the touched nodes and those
 * still waiting for a place. Slots are ordered by rank, name and id, and the binary searches rely
 * on that order. The queries answer as of the last sync, so sync has to run after a change before
 * they are asked. ReadBy gathers what one identity's markers cover and gives the unread count its
 * bounds.
 */
#include "space/conversation_index.hpp"

#include <algorithm>

#include "space/relationship_nodes.hpp"
#include "space/space.hpp"

namespace velkaron_space::relationship {

using detail::bytes_n;
using detail::text_of;
using state::Graph;

namespace {

// A missing id, an id the state does not hold and a deleted node all give null, so callers test
// one pointer.
const Node* live_node(const Space& space, const std::optional<NodeId>& id) {
    const Node* n = id ? space.state().node(*id) : nullptr;
    return n && !n->deleted ? n : nullptr;
}

}  // namespace

// ---- read markers ----

ReadBy::ReadBy(const Space& space, const Id32& identity) : space_(&space) {
    // Markers under a deleted conversation count for nothing. genesis_seen_ is settled after the
    // loop because seen() searches the writes that take() gathers. add_entry() does not change it
    // later, which is why read() looks at entries_ separately for carried messages.
    if (const Node* conv = live_node(space, the_conversation(space)))
        for (const Node* marker : detail::live_children(space.state(), conv->id, kind::READ))
            take(*marker, identity);
    genesis_seen_ = seen(space.id());
}

// The list may name nodes that are gone or deleted, as ConversationIndex::markers() does, so each
// id is looked up and filtered again. That the markers stand under this conversation is left to
// the caller.
ReadBy::ReadBy(const Space& space, const Id32& identity, std::span<const NodeId> markers)
    : space_(&space) {
    if (live_node(space, the_conversation(space))) {
        for (const NodeId& id : markers) {
            const Node* marker = space.state().node(id);
            if (marker && !marker->deleted && marker->kind.is(kind::READ)) take(*marker, identity);
        }
    }
    genesis_seen_ = seen(space.id());
}

// Every value of field 1 counts, not just the last one set. A value whose writing entry is in the
// graph marks that entry as a write, whatever the value holds. Otherwise the value is taken as a
// message id, whose carried rank can only raise top_carried_: ids of ranks 4, 9 and 6 leave it at
// 9.
void ReadBy::take(const Node& marker, const Id32& identity) {
    if (marker.author != identity) return;
    const State& s = space_->state();
    for (const FieldValue& v : marker.values(1)) {
        if (const std::uint32_t n = space_->graph().number(v.entry); n != Graph::NONE) {
            add_write(n);
            continue;
        }
        auto named = bytes_n<16>(v.value ? &*v.value : nullptr);
        if (!named) continue;
        // Empty and 0 differ here: with 0 a message of rank 0 is read, with empty none is read by
        // rank.
        if (auto rank = s.carried_rank(*named); rank && (!top_carried_ || *rank > *top_carried_))
            top_carried_ = rank;
    }
}

// Each write is kept once, since seen() may walk the whole list for one question. covered() is
// indexed by position in the order, not by graph number, hence the translation first. Both bounds
// only ever grow.
void ReadBy::add_write(std::uint32_t number) {
    if (std::ranges::find(writes_, number) != writes_.end()) return;
    writes_.push_back(number);
    const Graph& g = space_->graph();
    const std::uint64_t at = g.position_at(number);
    covered_ = std::max<std::uint64_t>(covered_, g.covered()[at]);
    if (!last_ || at > *last_) last_ = at;
}

// The id is kept even when the graph has no number for it, because read() can still match it by
// equality.
void ReadBy::add_entry(const Id32& entry) {
    entries_.push_back(entry);
    if (const std::uint32_t n = space_->graph().number(entry); n != Graph::NONE) add_write(n);
}

// False for an entry the graph does not hold; otherwise the writes are tried one after another
// until one is the entry or has it in its past.
bool ReadBy::seen(const Id32& entry) const {
    const Graph& g = space_->graph();
    const std::uint32_t n = g.number(entry);
    return n != Graph::NONE &&
           std::ranges::any_of(writes_, [&](std::uint32_t w) { return w == n || g.reaches_at(n, w); });
}

// A carried message is judged by rank first: with top_carried_ at 7, ranks 0 to 7 are read and
// rank 8 falls through to the entries added. For other messages the final equality test matters
// when the graph lacks the entry, since seen() is false then.
bool ReadBy::read(const NodeId& message, const Id32& entry) const {
    const Graph& g = space_->graph();
    if (auto rank = space_->state().carried_rank(message)) {
        if (genesis_seen_ || (top_carried_ && *top_carried_ >= *rank)) return true;
        return std::ranges::any_of(entries_, [&](const Id32& e) { return e == entry || g.reaches(entry, e); });
    }
    return seen(entry) || std::ranges::find(entries_, entry) != entries_.end();
}

// ---- counts over slots ----

void ConversationIndex::Tally::build(const std::vector<Item>& items, std::uint8_t flag) {
    // Builds in one pass: each node is complete when reached and hands its sum to the next node
    // that covers it. Flags 1, 0, 1, 1 give the tree 1, 1, 1, 3.
    tree_.assign(items.size(), 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].flags & flag) tree_[i] += 1;
        const std::size_t up = i | (i + 1);
        if (up < tree_.size()) tree_[up] += tree_[i];
    }
}

void ConversationIndex::Tally::push(bool one) {
    // The new node sums the slots (i & (i + 1)) .. i.
    const std::size_t i = tree_.size();
    // For i = 3 this is 0, so the node sums slots 0 to 3; for i = 4 it is 4, so the node holds its
    // own slot alone. Both prefix sums below read only nodes already in the tree.
    const std::size_t low = i & (i + 1);
    tree_.push_back(static_cast<std::uint32_t>((one ? 1 : 0) + before(i) - before(low)));
}

// Climbs through the nodes whose range includes the slot: in a tree of 8, slot 2 touches nodes 2,
// 3 and 7. The sum is taken in signed 64 bits so that a delta of -1 works on the unsigned counts.
void ConversationIndex::Tally::add(std::size_t slot, int delta) {
    for (std::size_t i = slot; i < tree_.size(); i |= i + 1)
        tree_[i] = static_cast<std::uint32_t>(static_cast<std::int64_t>(tree_[i]) + delta);
}

// Counts the flagged slots below `slot`, not the slot itself. before(6) adds node 5 (slots 4 and
// 5) and node 3 (slots 0 to 3). A slot past the end is cut to the size, giving the total.
std::size_t ConversationIndex::Tally::before(std::size_t slot) const {
    std::size_t sum = 0;
    for (std::size_t i = std::min(slot, tree_.size()); i > 0; i &= i - 1) sum += tree_[i - 1];
    return sum;
}

// ---- order ----

std::pair<bool, std::uint64_t> ConversationIndex::rank_of(const Space& space, const Item& item) const {
    // false sorts before true, so carried messages stand ahead of those created in the space,
    // whatever their ranks.
    if (item.number == CARRIED) return {false, space.state().carried_rank(item.id).value_or(0)};
    return {true, space.graph().position_at(item.number)};
}

// Messages created by one entry share a rank, so the name and then the id decide between them. The
// id makes the order total, and a node missing from the state compares as if its name were empty.
bool ConversationIndex::before(const Space& space, const Item& a, const Item& b) const {
    if (auto c = rank_of(space, a) <=> rank_of(space, b); c != 0) return c < 0;
    const Node* x = space.state().node(a.id);
    const Node* y = space.state().node(b.id);
    const std::string_view xn = x ? std::string_view(x->name) : std::string_view();
    const std::string_view yn = y ? std::string_view(y->name) : std::string_view();
    if (auto c = xn <=> yn; c != 0) return c < 0;
    return a.id < b.id;
}

// Must compare the same keys in the same sequence as the overload above, or the binary search in
// end_before() would meet a table not partitioned by it. The place carries its own keys, so its
// message need not exist any more.
bool ConversationIndex::before(const Space& space, const Item& a, const Place& p) const {
    if (auto c = rank_of(space, a) <=> std::pair{p.in_space, p.rank}; c != 0) return c < 0;
    const Node* x = space.state().node(a.id);
    const std::string_view xn = x ? std::string_view(x->name) : std::string_view();
    if (auto c = xn <=> std::string_view(p.name); c != 0) return c < 0;
    return a.id < p.id;
}

// ---- keeping up ----

std::uint8_t ConversationIndex::flags_of(const Node& node) const {
    // A message that is deleted or has no text keeps its slot with no flags, so it can come back
    // by a flag change alone. Without a `me`, every message that reads counts as another's.
    if (node.deleted || !text_of(last_set(node.values(1)))) return 0;
    return READS | (me_ && node.author == *me_ ? 0 : OTHERS);
}

// Changes the trees by the difference between old and new flags, so it has to run before
// item.flags is overwritten. Going from READS | OTHERS to GONE takes one off both counts at once,
// while the slot itself stays until sync() erases it.
void ConversationIndex::set_flags(std::size_t slot, std::uint8_t flags) {
    Item& item = items_[slot];
    const auto moved = [&](std::uint8_t flag) {
        return static_cast<int>((flags & flag) != 0) - static_cast<int>((item.flags & flag) != 0);
    };
    if (const int d = moved(READS)) reads_.add(slot, d);
    if (const int d = moved(OTHERS)) others_.add(slot, d);
    item.flags = flags;
}

// Gives the slot that holds the id now, passing over slots marked GONE. With the node at hand it
// searches by rank; without it, it walks the table.
std::optional<std::size_t> ConversationIndex::find(const Space& space, const NodeId& id, const Node* node) const {
    const auto same = [&](const Item& item) { return item.id == id && !(item.flags & GONE); };
    if (!node) {
        // Taken out of the state altogether: where it stood cannot be worked out from it.
        auto it = std::ranges::find_if(items_, same);
        return it == items_.end() ? std::nullopt : std::optional<std::size_t>(it - items_.begin());
    }
    Item probe{id, CARRIED, 0};
    if (!space.state().carried_rank(id)) {
        probe.number = space.graph().number(node->created_in());
        // A node whose creating entry has no number was never given a slot.
        if (probe.number == Graph::NONE) return std::nullopt;
    }
    // The rank of a node never changes while the state is the same one: its run holds it.
    const auto rank = rank_of(space, probe);
    // Searches by rank alone, then compares ids along the run of equal ranks. Names are left out
    // because a rename may have put that run out of order.
    auto it = std::ranges::partition_point(items_, [&](const Item& item) { return rank_of(space, item) < rank; });
    for (; it != items_.end() && rank_of(space, *it) == rank; ++it)
        if (same(*it)) return static_cast<std::size_t>(it - items_.begin());
    return std::nullopt;
}

// Leaves the table's size and order untouched, so slots stay valid through a whole batch: new
// items go to `added`, removed ones are marked GONE, and `moved` asks sync() to put the table
// right.
void ConversationIndex::update(const Space& space, const NodeId& id, std::vector<Item>& added, bool& moved) {
    const State& s = space.state();
    const Node* n = s.node(id);
    // Dropped first and added again below if still due, so neither list holds an id twice.
    std::erase(unplaced_, id);
    std::erase(markers_, id);
    const auto kids = conversation_ ? s.children_sets().find(*conversation_) : s.children_sets().end();
    const bool under = n && kids != s.children_sets().end() && kids->second.contains(id);
    if (under && n->kind.is(kind::READ)) markers_.push_back(id);
    std::optional<std::uint32_t> number;
    if (under && n->kind.is(kind::MESSAGE)) {
        if (s.carried_rank(id)) {
            number = CARRIED;
        } else if (const std::uint32_t g = space.graph().number(n->created_in()); g != Graph::NONE) {
            number = g;
        } else {
            unplaced_.push_back(id);
        }
    }
    const auto at = find(space, id, n);
    // No number means no place: the node is gone, is no longer a message under this conversation,
    // or waits for its entry.
    if (!number) {
        if (at) {
            set_flags(*at, GONE);
            moved = true;
        }
        return;
    }
    const std::uint8_t flags = flags_of(*n);
    if (!at) {
        added.push_back(Item{id, *number, flags});
        return;
    }
    // A move may have renamed it: its run of equal ranks is sorted again below when so.
    const auto rank = rank_of(space, items_[*at]);
    // A rename can change the order only among neighbours of the same rank; a message alone in its
    // rank stays where it is.
    const bool run = (*at > 0 && rank_of(space, items_[*at - 1]) == rank) ||
                     (*at + 1 < items_.size() && rank_of(space, items_[*at + 1]) == rank);
    set_flags(*at, flags);
    if (run) moved = true;
}

// Uses me_ through flags_of(), so the caller sets it beforehand. Without a conversation the table
// simply ends up empty.
void ConversationIndex::rebuild(const Space& space, const std::optional<NodeId>& conversation) {
    ++rebuilds_;
    items_.clear();
    unplaced_.clear();
    markers_.clear();
    conversation_ = conversation;
    const State& s = space.state();
    const auto kids = conversation ? s.children_sets().find(*conversation) : s.children_sets().end();
    if (kids != s.children_sets().end()) {
        items_.reserve(kids->second.size());
        for (const NodeId& c : kids->second) {
            const Node* n = s.node(c);
            if (!n) continue;
            if (n->kind.is(kind::READ)) markers_.push_back(c);
            if (!n->kind.is(kind::MESSAGE)) continue;
            if (s.carried_rank(c)) {
                items_.push_back(Item{c, CARRIED, flags_of(*n)});
            } else if (const std::uint32_t g = space.graph().number(n->created_in()); g != Graph::NONE) {
                items_.push_back(Item{c, g, flags_of(*n)});
            } else {
                unplaced_.push_back(c);
            }
        }
    }
    std::ranges::sort(items_, [&](const Item& a, const Item& b) { return before(space, a, b); });
    items_.shrink_to_fit();
    // Built after the sort, because the trees count by slot.
    reads_.build(items_, READS);
    others_.build(items_, OTHERS);
}

void ConversationIndex::shrink_to_fit() {
    items_.shrink_to_fit();
    unplaced_.shrink_to_fit();
    markers_.shrink_to_fit();
    reads_.shrink_to_fit();
    others_.shrink_to_fit();
}

void ConversationIndex::sync(const Space& space, const std::optional<Id32>& me) {
    const State& s = space.state();
    const auto conversation = the_conversation(space);
    const state::Touches& touches = s.touches();
    const auto news = touches.since(read_upto_);
    // Built anew when the state is another one, the conversation differs, the changes since the
    // last sync cannot be had, or `me` changed, which can alter the OTHERS flag of any slot.
    if (touches.stamp() != stamp_ || conversation != conversation_ || !news || me != me_) {
        me_ = me;
        rebuild(space, conversation);
    } else if (!news->empty() || (graph_size_ != space.graph().size() && !unplaced_.empty())) {
        // A copy, since update() edits unplaced_ while the ids are walked.
        std::vector<NodeId> ids(news->begin(), news->end());
        // A node whose creating entry arrives gets its place.
        if (graph_size_ != space.graph().size()) ids.insert(ids.end(), unplaced_.begin(), unplaced_.end());
        // An id handled twice would be added twice, because the first addition is not yet in
        // items_ for find() to meet.
        std::ranges::sort(ids);
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::vector<Item> added;
        bool moved = false;
        for (const NodeId& id : ids) update(space, id, added, moved);
        // Plain flag changes need nothing more, as set_flags() has already corrected the counts.
        if (moved || !added.empty()) {
            // Erasing shifts the later slots, which the trees do not follow, so `gone` forces the
            // branch that builds both trees again.
            const bool gone = std::erase_if(items_, [](const Item& item) { return item.flags & GONE; }) > 0;
            const auto less = [&](const Item& a, const Item& b) { return before(space, a, b); };
            std::ranges::sort(added, less);
            const bool at_end = items_.empty() || added.empty() || less(items_.back(), added.front());
            if (!gone && !moved && at_end) {
                // Nearly always: new messages after every one held.
                for (const Item& item : added) {
                    items_.push_back(item);
                    reads_.push(item.flags & READS);
                    others_.push(item.flags & OTHERS);
                }
            } else {
                std::vector<Item> merged;
                merged.reserve(items_.size() + added.size());
                std::ranges::merge(items_, added, std::back_inserter(merged), less);
                items_ = std::move(merged);
                // Runs of one rank whose names changed.
                if (!std::ranges::is_sorted(items_, less)) std::ranges::sort(items_, less);
                reads_.build(items_, READS);
                others_.build(items_, OTHERS);
            }
        }
    }
    // Worked out on every sync. Deleting the conversation leaves the slots in place and only
    // silences the answers, so restoring it needs no rebuild.
    live_ = live_node(space, conversation) != nullptr;
    stamp_ = touches.stamp();
    read_upto_ = touches.end();
    graph_size_ = space.graph().size();
    // Reading half as many changes as messages costs about what building anew does.
    touches.read_to(read_upto_, std::max(state::Touches::KEPT, items_.size() / 2));
}

// ---- answers ----

std::size_t ConversationIndex::count() const { return live_ ? reads_.total() : 0; }

std::size_t ConversationIndex::others() const { return live_ ? others_.total() : 0; }

// The result is a slot, not a count of messages: slots without READS lie before it too.
// count_before() turns it into a count.
std::size_t ConversationIndex::end_before(const Space& space, const std::optional<Place>& place) const {
    if (!live_) return 0;
    if (!place) return items_.size();
    return static_cast<std::size_t>(
        std::ranges::partition_point(items_, [&](const Item& item) { return before(space, item, *place); }) -
        items_.begin());
}

std::size_t ConversationIndex::count_before(std::size_t slot) const { return live_ ? reads_.before(slot) : 0; }

// Passes over slots that do not read. Calling it again with the same slot pages backwards; after
// null from a live conversation the slot is 0.
const Node* ConversationIndex::previous(const Space& space, std::size_t& slot) const {
    if (!live_) return nullptr;
    slot = std::min(slot, items_.size());
    while (slot > 0)
        if (items_[--slot].flags & READS) return space.state().node(items_[slot].id);
    return nullptr;
}

const Node* ConversationIndex::newest(const Space& space) const {
    std::size_t slot = items_.size();
    return previous(space, slot);
}

// Walks the whole table, because slots are not ordered by id. Upper-case digits match nothing.
std::optional<NodeId> ConversationIndex::by_prefix(std::string_view prefix) const {
    constexpr std::string_view digits = "0123456789abcdef";
    if (!live_ || prefix.empty() || prefix.size() > 2 * sizeof(NodeId)) return std::nullopt;
    std::optional<NodeId> found;
    for (const Item& item : items_) {
        if (!(item.flags & READS)) continue;
        bool same = true;
        for (std::size_t i = 0; i < prefix.size() && same; ++i) {
            // Each byte gives two digits, high half first: 0xa3 is compared with 'a' and then '3'.
            const std::uint8_t byte = item.id[i / 2];
            same = prefix[i] == digits[i % 2 ? byte & 0xF : byte >> 4];
        }
        if (!same) continue;
        if (found) return std::nullopt;
        found = item.id;
    }
    return found;
}

// Splits the table into carried messages and those of the space, and in each part asks ReadBy only
// where its bounds do not settle the answer. OTHERS implies READS, so deleted and textless
// messages are never counted.
std::size_t ConversationIndex::unread(const Space& space, const ReadBy& read) const {
    if (!live_) return 0;
    const auto first = items_.begin();
    const auto carried_end = std::ranges::partition_point(items_, [](const Item& i) { return i.number == CARRIED; });
    const auto slot = [&](auto it) { return static_cast<std::size_t>(it - first); };
    const auto one_by_one = [&](auto from, auto to) {
        std::size_t n = 0;
        for (auto it = from; it != to; ++it) {
            if (!(it->flags & OTHERS)) continue;
            const Node* node = space.state().node(it->id);
            if (node && !read.read(it->id, node->created_in())) ++n;
        }
        return n;
    };
    std::size_t total = 0;
    if (!read.all_carried()) {
        auto from = first;
        if (const auto top = read.carried_upto())
            from = std::partition_point(first, carried_end, [&](const Item& i) { return rank_of(space, i).second <= *top; });
        // Entries added may cover carried messages above the top rank, so each one has to be
        // asked; without them a difference of two prefix counts is enough.
        total += read.has_entries() ? one_by_one(from, carried_end)
                                    : others_.before(slot(carried_end)) - others_.before(slot(from));
    }
    const auto last = read.last();
    // No write in the graph means no message created in the space is read.
    if (!last) return total + others_.total() - others_.before(slot(carried_end));
    // Before the covered part of the order every entry is read, after the last write none is.
    const auto position = [&](const Item& i) { return space.graph().position_at(i.number); };
    // With covered() 40 and last() 55, positions below 40 are skipped as read, 40 to 55 are asked
    // one by one, and those from 56 on are counted from the tree.
    const auto from = std::partition_point(carried_end, items_.end(), [&](const Item& i) { return position(i) < read.covered(); });
    const auto to = std::partition_point(from, items_.end(), [&](const Item& i) { return position(i) <= *last; });
    return total + one_by_one(from, to) + others_.total() - others_.before(slot(to));
}

}  // namespace velkaron_space::relationship
