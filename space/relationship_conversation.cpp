// The conversation of a relationship or group space: its node, messages with their reactions
// and attachments in conversation order, read markers and who has read what.

#include <algorithm>

#include "space/files.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/relationship_nodes.hpp"
#include "space/space.hpp"

namespace velkaron_space::relationship {

using detail::bytes_n;
using detail::text_of;
using entry::NodeKind;
using state::Graph;
using velkaron_encoding::value::List;

// Carried places (in_space false) sort before all places in the space itself, because rank is
// compared only within the same half. A carried node of rank 9 therefore comes before a node at
// position 0. Name and then id break ties, so two different nodes compare equal only if their ids
// match as well.
std::strong_ordering operator<=>(const Place& a, const Place& b) {
    if (auto c = a.in_space <=> b.in_space; c != 0) return c;
    if (auto c = a.rank <=> b.rank; c != 0) return c;
    if (auto c = a.name <=> b.name; c != 0) return c;
    return a.id <=> b.id;
}

Record Attachment::to_record() const {
    return Record().with(1, name).with(2, content).with(3, kind);
}

// ---- builders ----

Ops genesis_ops(const Id32& first, const Id32& second) {
    using numbers::role::MEMBER;
    Ops out;
    // The ops are in a fixed order: both members are added first, then the conversation is created
    // under the root. the_conversation later expects that node to have been created in the entry
    // whose id is the space id.
    out.push_back(SpaceOp::read(Record().with(0, numbers::op::ADD).with(1, first).with(2, MEMBER)));
    out.push_back(
        SpaceOp::read(Record().with(0, numbers::op::ADD).with(1, second).with(2, MEMBER)));
    out.push_back(SpaceOp::create(NodeKind::uint(kind::CONVERSATION), state::ROOT, "conversation",
                                  Record()));
    return out;
}

// Field 1 holds the text, 2 the attachment list and 3 the message replied to. Fields 2 and 3 are
// left out rather than written empty, so a plain message carries field 1 alone. The reply target
// is not checked here.
SpaceOp create_with(const NodeId& conversation, std::string_view text,
                    const std::optional<NodeId>& reply_to, std::span<const Attachment> attachments) {
    Record fields = Record().with(1, text);
    if (!attachments.empty()) {
        List list;
        list.reserve(attachments.size());
        for (const Attachment& a : attachments) list.emplace_back(a.to_record());
        fields = std::move(fields).with(2, Value(std::move(list)));
    }
    if (reply_to) fields = std::move(fields).with(3, *reply_to);
    return detail::create_owned(kind::MESSAGE, conversation, "message", std::move(fields));
}

SpaceOp create_message(const NodeId& conversation, std::string_view text) {
    return create_with(conversation, text, std::nullopt, {});
}

SpaceOp create_reply(const NodeId& conversation, std::string_view text, const NodeId& reply_to) {
    return create_with(conversation, text, reply_to, {});
}

// Replaces field 1 only, so attachments, the reply target and reactions stay as they were.
// message_of notices the edit because the new value comes from another entry than the one that
// created the node.
SpaceOp edit_message(const NodeId& message, std::string_view text) {
    return SpaceOp::set(message, 1, Value(text));
}

SpaceOp create_reaction(const NodeId& message, std::string_view text) {
    return detail::create_owned(kind::REACTION, message, "reaction", Record().with(1, text));
}

// The marker names a message in field 1, but for a marker written in this space's graph read_by
// goes by the entry that wrote it and not by that message.
SpaceOp create_read_marker(const NodeId& conversation, const NodeId& message) {
    return detail::create_owned(kind::READ, conversation, "read", Record().with(1, message));
}

SpaceOp set_read_marker(const NodeId& marker, const NodeId& message) {
    return SpaceOp::set(marker, 1, Value(message));
}

Ops shared_files(std::span<const Attachment> attachments, const NodeId& folder) {
    const auto kinds = files::Kinds::of_space(NodeKind::uint(numbers::space_kind::RELATIONSHIP));
    Ops out;
    for (const Attachment& a : attachments) {
        auto ref = files::BlobRef::from_record(a.content);
        // Attachments whose content does not read as a blob reference are skipped, so the result
        // can be shorter than the input and its indexes need not line up with the attachments.
        if (!ref) continue;
        out.push_back(
            kinds.create_file(folder, a.name, files::Content::blob(*ref), 0644, std::nullopt));
    }
    return out;
}

// ---- readers ----

std::optional<NodeId> the_conversation(const Space& space) {
    const State& s = space.state();
    const Node* first = nullptr;
    // The loop stops at the first id that resolves to a node. Deletion is not tested here;
    // live_conversation does that for the callers that need it.
    for (const NodeId& id : s.of_kind(NodeKind::uint(kind::CONVERSATION)))
        if ((first = s.node(id))) break;
    if (!first) return std::nullopt;
    // A successor that starts from a carried state carries its conversation over.
    const auto& succession = space.succession();
    const bool carries = succession && succession->initial;
    // In a space that starts from a carried state the node must be one of the carried ones. In any
    // other space it must have been created in the space's first entry, so a conversation node
    // added by a later entry is not accepted.
    if (carries ? s.is_carried(first->id) : first->created_in() == space.id()) return first->id;
    return std::nullopt;
}

namespace {

// The conversation node, when the state has it and it is not deleted.
const Node* live_conversation(const Space& space) {
    auto id = the_conversation(space);
    if (!id) return nullptr;
    const Node* n = space.state().node(*id);
    return n && !n->deleted ? n : nullptr;
}

// Reads leniently: an item without a text name or a record as content is dropped and the rest are
// kept. A missing or unreadable kind becomes an empty string. A null value or one that is no list
// gives an empty result.
std::vector<Attachment> attachments_in(const Value* value) {
    std::vector<Attachment> out;
    const List* list = value ? value->as_list() : nullptr;
    if (!list) return out;
    for (const Value& item : *list) {
        const Record* r = item.as_record();
        if (!r) continue;
        const std::string* name = text_of(r->get(1));
        const Value* content = r->get(2);
        if (!name || !content || !content->as_record()) continue;
        const std::string* media = text_of(r->get(3));
        out.push_back(Attachment{*name, media ? *media : std::string(), *content->as_record()});
    }
    return out;
}

// Each live reaction node gives its own entry, so the same text from two people, or twice from
// one, appears twice. Nothing is merged or counted here.
std::vector<Reaction> reactions_of(const State& s, const NodeId& message) {
    std::vector<Reaction> out;
    for (const Node* r : detail::live_children(s, message, kind::REACTION))
        if (const std::string* text = text_of(last_set(r->values(1))))
            out.push_back(Reaction{*text, r->id, r->author});
    return out;
}

}  // namespace

std::optional<NodeId> conversation(const Space& space) {
    const Node* n = live_conversation(space);
    return n ? std::optional<NodeId>(n->id) : std::nullopt;
}

// The carried rank is asked for first, so a carried node never gets a position in the space. A
// node with neither has no place, and the message readers leave it out.
std::optional<Place> place_of(const Space& space, const Node& node) {
    if (auto rank = space.state().carried_rank(node.id))
        return Place{node.name, false, *rank, node.id};
    if (auto at = position_of(space, node)) return Place{node.name, true, *at, node.id};
    return std::nullopt;
}

// Tests neither kind nor deletion, so a message deleted after a caller took its list can still be
// placed while its node is in the state.
std::optional<Place> message_place(const Space& space, const NodeId& message) {
    const Node* n = space.state().node(message);
    return n ? place_of(space, *n) : std::nullopt;
}

namespace {

// The live message nodes of the conversation that read (a place and a text) and that `wanted`
// takes, in no order.
template <class Wanted, class Each>
void each_message_node(const Space& space, Wanted&& wanted, Each&& each) {
    const Node* conv = live_conversation(space);
    if (!conv) return;
    const State& s = space.state();
    const auto kids = s.children_sets().find(conv->id);
    if (kids == s.children_sets().end()) return;
    for (const NodeId& c : kids->second) {
        const Node* n = s.node(c);
        // The raw child set holds children of other kinds too, such as read markers, so kind and
        // deletion are tested by hand. `wanted` runs before the text and place lookups, which
        // spares that work for nodes the caller does not want.
        if (!n || n->deleted || !n->kind.is(kind::MESSAGE) || !wanted(*n)) continue;
        // message_of dereferences this text without a test, so only nodes that pass here may be
        // handed on to it.
        if (!text_of(last_set(n->values(1)))) continue;
        if (auto place = place_of(space, *n)) each(std::move(*place), *n);
    }
}

// The caller must already have checked that field 1 reads as text. Optional parts that do not read
// are left empty.
Message message_of(const State& s, const Node& n) {
    Message m;
    m.text = *text_of(last_set(n.values(1)));
    m.reply_to = bytes_n<16>(last_set(n.values(3)));
    m.attachments = attachments_in(last_set(n.values(2)));
    m.reactions = reactions_of(s, n.id);
    // A value of field 1 from any entry but the creating one marks the message as edited, even if
    // the text is the same. Created in entry A and set again in entry B gives true; a set within A
    // itself does not.
    m.edited = std::ranges::any_of(n.values(1), [&](const FieldValue& v) { return v.entry != n.created_in(); });
    m.time = n.created_at;
    m.id = n.id;
    m.entry = n.created_in();
    m.author = n.author;
    return m;
}

// Places are apart for every node (the id ends them), so sorting by place alone gives the
// conversation order whatever order the nodes came in.
void by_place(std::vector<std::pair<Place, const Node*>>& placed) {
    // The projection returns a reference, so the sort compares places in place without copying
    // their names.
    std::ranges::sort(placed, {}, [](const auto& p) -> const Place& { return p.first; });
}

}  // namespace

std::vector<Message> messages(const Space& space) {
    // The nodes that read, in conversation order, and only then their messages.
    std::vector<std::pair<Place, const Node*>> placed;
    each_message_node(space, [](const Node&) { return true; },
                      [&](Place place, const Node& n) { placed.emplace_back(std::move(place), &n); });
    by_place(placed);
    std::vector<Message> out;
    out.reserve(placed.size());
    for (const auto& [place, n] : placed) out.push_back(message_of(space.state(), *n));
    return out;
}

// Applies the same tests as each_message_node to one id, without walking the whole conversation.
// The child set lookup makes a message that belongs to another parent come back as nullopt.
std::optional<Message> message(const Space& space, const NodeId& id) {
    const Node* conv = live_conversation(space);
    if (!conv) return std::nullopt;
    const State& s = space.state();
    const auto kids = s.children_sets().find(conv->id);
    if (kids == s.children_sets().end() || !kids->second.contains(id)) return std::nullopt;
    const Node* n = s.node(id);
    if (!n || n->deleted || !n->kind.is(kind::MESSAGE)) return std::nullopt;
    if (!text_of(last_set(n->values(1))) || !place_of(space, *n)) return std::nullopt;
    return message_of(s, *n);
}

std::vector<Message> messages_with_attachments(const Space& space) {
    std::vector<std::pair<Place, const Node*>> placed;
    // A cheap first filter that looks only for a non-empty list, before any message is built.
    const auto attached = [](const Node& n) {
        const Value* field = last_set(n.values(2));
        return field && field->as_list() && !field->as_list()->empty();
    };
    each_message_node(space, attached, [&](Place place, const Node& n) { placed.emplace_back(std::move(place), &n); });
    by_place(placed);
    std::vector<Message> out;
    for (const auto& [place, n] : placed) {
        Message m = message_of(space.state(), *n);
        // The list may hold only items that attachments_in drops. A list whose single item has no
        // name passes the first filter but ends up empty here, so the message is left out.
        if (!m.attachments.empty()) out.push_back(std::move(m));
    }
    return out;
}

std::size_t before_place(const Space& space, std::span<const Message> messages,
                         const Place& place) {
    // This is a binary search, so `messages` must be in conversation order, as messages() returns
    // them. The result is the number of messages strictly before `place`: with ranks 2, 5 and 9 in
    // the same half and a place equal to the second one's, it is 1.
    auto it = std::ranges::partition_point(messages, [&](const Message& m) {
        auto at = message_place(space, m.id);
        return at && *at < place;
    });
    return static_cast<std::size_t>(it - messages.begin());
}

std::optional<NodeId> read_marker(const Space& space, const Id32& identity) {
    const Node* conv = live_conversation(space);
    if (!conv) return std::nullopt;
    std::optional<NodeId> out;
    // If a person has several live markers, the one with the least id is chosen, so the answer
    // does not depend on the order of the children.
    for (const Node* n : detail::live_children(space.state(), conv->id, kind::READ))
        if (n->author == identity && (!out || n->id < *out)) out = n->id;
    return out;
}

// The result runs parallel to `messages`, one flag for each. Only the markers written by
// `identity` count, and a person's own messages get no exception. Without a live conversation
// every flag is false.
std::vector<bool> read_by(const Space& space, const Id32& identity,
                          std::span<const Message> messages) {
    const State& s = space.state();
    const auto& graph = space.graph();
    // The marker writes and everything in their past, by the graph's entry numbers.
    std::vector<bool> seen(graph.nodes().size(), false);
    std::optional<std::uint64_t> top_carried;
    if (const Node* conv = live_conversation(space)) {
        std::vector<std::uint32_t> stack;
        for (const Node* marker : detail::live_children(s, conv->id, kind::READ)) {
            if (marker->author != identity) continue;
            // All standing values of all the person's markers are used, not just the last one, so
            // what was read is the union of what each write had in its past.
            for (const FieldValue& v : marker->values(1)) {
                // A write from an entry in this graph is a starting point for the walk, and the
                // message it names is not looked at. Otherwise the named message counts, if it has
                // a carried rank.
                if (const std::uint32_t n = graph.number(v.entry); n != Graph::NONE) {
                    stack.push_back(n);
                    continue;
                }
                auto named = bytes_n<16>(v.value ? &*v.value : nullptr);
                if (!named) continue;
                if (auto rank = s.carried_rank(*named); rank && (!top_carried || *rank > *top_carried))
                    top_carried = rank;
            }
        }
        while (!stack.empty()) {
            const std::uint32_t x = stack.back();
            stack.pop_back();
            // An entry can be on the stack twice. If D has parents A and C, and C has parent A,
            // then A is pushed by D and again by C before it is first taken off.
            if (seen[x]) continue;
            seen[x] = true;
            for (const Id32& p : graph.node_at(x).parents())
                if (const std::uint32_t n = graph.number(p); n != Graph::NONE && !seen[n])
                    stack.push_back(n);
        }
    }
    auto is_seen = [&](const Id32& entry) {
        const std::uint32_t n = graph.number(entry);
        return n != Graph::NONE && seen[n];
    };
    const bool genesis_seen = is_seen(space.id());
    std::vector<bool> out;
    out.reserve(messages.size());
    for (const Message& m : messages) {
        // Carried messages have no entry to look for in the walk, so they go by rank: with a top
        // rank of 5, rank 3 is read and rank 7 is not. Once the walk has reached the space's first
        // entry, all carried messages count as read.
        if (auto rank = s.carried_rank(m.id))
            out.push_back(genesis_seen || (top_carried && *top_carried >= *rank));
        else
            out.push_back(is_seen(m.entry));
    }
    return out;
}

}  // namespace velkaron_space::relationship
