// Group conversations.

#include "velkarond/groups/conversation.hpp"

#include <algorithm>

#include "encoding/error.hpp"
#include "space/conversation_index.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/contacts/listings.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/following/following.hpp"
#include "velkarond/groups/calls.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/names/pictures.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::groups {

namespace group = velkaron_space::group;
namespace rel = velkaron_space::relationship;
namespace table = velkaron_interface::table;
using core::SpaceOp;

namespace conversation_detail {

Error not_open() { return Error("that group is not open yet"); }

// The joined group, checked that the user may write in it.
Result<Found> writable(daemon::Daemon& hub, const Ref& ref) {
    // joined_ref and may_write_in run one after the other, each finished before the next starts,
    // since may_write_in takes the core itself.
    auto g = joined_ref(hub, ref);
    if (!g) return g;
    if (auto may = may_write_in(hub, *g); !may) return std::unexpected(may.error());
    return g;
}

}  // namespace conversation_detail

// Walks the index backwards from a slot and builds one row per step. The core stays held for the
// whole walk, so `take` runs under that hold and should be short and not ask the hub for the core
// again.
Result<std::uint64_t> messages_back(daemon::Daemon& hub, const Ref& ref, const std::optional<Ref>& before,
                                    table::MessagesReply& reply,
                                    const std::function<bool(std::uint64_t, table::Message)>& take) {
    const auto g = find_among(hub, ref, false);
    if (!g) return std::unexpected(g.error());
    // Has to come before the core is held below, because use_members takes the core itself.
    use_members(hub, g->id);
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    auto core = hub.core();
    const Space* space = full_space(*core, g->id);
    const auto* index = space ? core->conversation(g->id) : nullptr;
    if (!index) return std::unexpected(conversation_detail::not_open());
    auto names = group::members(*space);
    // Whether each other member still in the group has read a message, one message at a time.
    std::vector<rel::ReadBy> read;
    for (const auto& m : names) {
        if (m.identity != *me && !m.left) read.emplace_back(*space, m.identity, index->markers());
    }
    // People taken out are added only after `read` is built: their old messages still get a name,
    // but they do not count among those who should have read something.
    std::ranges::move(group::taken_out(*space), std::back_inserter(names));
    auto slot = contacts::conversation_listings::slot_upto(*space, *index, before);
    if (!slot) return std::unexpected(slot.error());
    // Counts the messages before the slot, so positions run from n - 1 down to 0: with three
    // messages, `take` sees 2, 1, 0.
    const std::uint64_t n = index->count_before(*slot);
    const auto contacts = core->contacts();
    reply.group = g->id;
    reply.name = g->name;
    for (std::uint64_t position = n; position > 0; --position) {
        const auto* node = index->previous(*space, *slot);
        const auto m = node ? rel::message(*space, node->id) : std::nullopt;
        // The count and the walk come from the same index under one hold, so a missing node here
        // means that the index and the space disagree. That is a broken invariant, not an error
        // for the user.
        if (!m) velkaron_encoding::error::broken_invariant("a message the index holds reads");
        table::Message row;
        row.id = m->id;
        row.text = m->text;
        row.attachments = contacts::attachments_of(*m);
        row.reply_to = m->reply_to;
        row.edited = m->edited;
        row.time = m->time;
        row.mine = m->author == *me;
        row.from = name_of(*me, contacts, names, m->author);
        row.reactions = contacts::reactions_of(*m, *me);
        if (row.mine) {
            const auto count = static_cast<std::uint64_t>(
                std::ranges::count_if(read, [&](const rel::ReadBy& r) { return r.read(m->id, m->entry); }));
            row.read_by = count;
            // "read" needs every other present member to have read it: with three others and two
            // readers, read_by is 2 and the state stays "sent". With nobody else in the group it
            // is "sent" as well, which the empty test ensures, since 0 == 0 would otherwise say
            // "read".
            row.state = !read.empty() && count == read.size() ? "read" : "sent";
        } else {
            // Only refused contacts are passed over, which is looser than usable(): a record with
            // a marker still gives its picture to old messages. An author who is no contact leaves
            // the picture unset.
            const auto c = std::ranges::find_if(contacts, [&](const ContactRecord& c) {
                return c.identity == m->author && !c.refused;
            });
            if (c != contacts.end()) row.picture = names::picture(core->paths.data_dir, c->picture);
        }
        if (!take(position - 1, std::move(row))) break;
    }
    // The full count, even when `take` stopped the walk early.
    return n;
}

// Its callback accepts every row, so the list is complete and `more` stays false. The rows arrive
// newest first and are reversed at the end.
Result<table::MessagesReply> messages(daemon::Daemon& hub, const Ref& ref, const std::optional<Ref>& before) {
    table::MessagesReply reply;
    reply.more = false;
    std::vector<table::Message> rows;
    auto listed = messages_back(hub, ref, before, reply, [&](std::uint64_t, table::Message row) {
        rows.push_back(std::move(row));
        return true;
    });
    if (!listed) return std::unexpected(listed.error());
    std::ranges::reverse(rows);
    reply.messages = std::move(rows);
    return reply;
}

Result<Message> message_in(daemon::Daemon& hub, const Key32& id, const Ref& ref) {
    auto node = contacts::message_id(ref);
    if (!node) return std::unexpected(Error("that is not a message"));
    auto core = hub.core();
    const Space* space = full_space(*core, id);
    if (!space) return std::unexpected(conversation_detail::not_open());
    // The ref may carry an id that the space now calls by another; without this step the search
    // below would look for the old id.
    if (const auto now = space->state().now_called(*node)) node = *now;
    for (auto& m : rel::messages(*space)) {
        if (m.id == *node) return std::move(m);
    }
    return std::unexpected(Error("there is no such message"));
}

// The message is found first, so a bad ref is reported as such before authorship is looked at.
Result<Message> own_message(daemon::Daemon& hub, const Key32& id, const Ref& ref) {
    auto m = message_in(hub, id, ref);
    if (!m) return m;
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    if (m->author != *me) return std::unexpected(Error("only what you wrote can be changed"));
    return m;
}

Result<void> may_write_in(daemon::Daemon& hub, const Found& g) {
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    auto core = hub.core();
    const Space* space = full_space(*core, g.id);
    if (!space) return std::unexpected(conversation_detail::not_open());
    // No role and role 0 are treated alike, so writing needs role 1 or higher.
    if (space->role_of(*me).value_or(0) == 0) {
        return std::unexpected(Error("you can read " + g.name + " but not write in it: its owner made you a reader"));
    }
    return {};
}

// The id goes through joined() as hex, so a group that is not joined is refused before the role is
// checked. Members are marked in use only once writing is known to be allowed.
Result<void> ready_to_write(daemon::Daemon& hub, const Key32& id) {
    const auto g = joined(hub, velkaron_interface::hex(id));
    if (!g) return std::unexpected(g.error());
    if (auto may = may_write_in(hub, *g); !may) return may;
    use_members(hub, id);
    return {};
}

Result<void> edit_message(daemon::Daemon& hub, const Ref& ref, const Ref& message, std::string_view text) {
    const auto g = conversation_detail::writable(hub, ref);
    if (!g) return std::unexpected(g.error());
    const auto m = own_message(hub, g->id, message);
    if (!m) return std::unexpected(m.error());
    // Trimming is for this test only: a text of nothing but spaces is refused, while any other is
    // written with its outer spaces kept.
    if (trimmed(text).empty()) return std::unexpected(Error("a message cannot be empty"));
    return written(hub.write_and_push(g->id, {rel::edit_message(m->id, text)}));
}

Result<void> delete_message(daemon::Daemon& hub, const Ref& ref, const Ref& message) {
    const auto g = conversation_detail::writable(hub, ref);
    if (!g) return std::unexpected(g.error());
    const auto m = own_message(hub, g->id, message);
    if (!m) return std::unexpected(m.error());
    // Uses the id of the message found, not the one in the ref, which may be out of date.
    return written(hub.write_and_push(g->id, {SpaceOp::delete_(m->id)}));
}

// Sets the user's one reaction to the message: a new text creates or replaces it, and an empty
// text takes it away. Any role check comes from writable, as for editing, but the message may be
// anyone's.
Result<void> react(daemon::Daemon& hub, const Ref& ref, const Ref& message, std::string_view text) {
    const auto g = conversation_detail::writable(hub, ref);
    if (!g) return std::unexpected(g.error());
    const auto m = message_in(hub, g->id, message);
    if (!m) return std::unexpected(m.error());
    const std::string_view t = trimmed(text);
    // The limit is on scalars, not bytes, so a multi-byte emoji is not charged for its encoded
    // length.
    if (contacts::scalars(t) > contacts::REACTION_LIMIT) {
        return std::unexpected(Error("that is too long for a reaction"));
    }
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    // Points into m->reactions, so `m` has to stay alive and unchanged until the operations are
    // built.
    std::vector<const rel::Reaction*> mine;
    for (const auto& r : m->reactions) {
        if (r.author == *me) mine.push_back(&r);
    }
    std::vector<SpaceOp> ops;
    if (mine.empty()) {
        if (!t.empty()) ops.push_back(rel::create_reaction(m->id, t));
    } else {
        // The user may have more than one reaction on a message. An empty text drops them all;
        // otherwise the last is kept and the rest go. With three of them and a new text, drop is
        // 2: the first two are deleted and the third is edited if its text differs.
        const auto drop = t.empty() ? mine.size() : mine.size() - 1;
        for (std::size_t i = 0; i < drop; ++i) ops.push_back(SpaceOp::delete_(mine[i]->id));
        if (!t.empty() && mine.back()->text != t) ops.push_back(rel::edit_message(mine.back()->id, t));
    }
    // The reaction is already as asked, or there was none to remove: a success with nothing
    // written.
    if (ops.empty()) return {};
    return written(hub.write_and_push(g->id, std::move(ops)));
}

// The number is read before posting and returned as it was then. The inner block lets go of the
// core before post_held_back is called with the hub.
Result<std::uint64_t> post_again(daemon::Daemon& hub, const Ref& ref) {
    const auto g = joined_ref(hub, ref);
    if (!g) return std::unexpected(g.error());
    std::uint64_t held = 0;
    {
        auto core = hub.core();
        // held_back is asked only for a space the holders contain; otherwise the count stays 0 and
        // ends in the error below.
        if (core->holders.contains(g->id)) held = core->held_back(g->id);
    }
    if (held == 0) return std::unexpected(Error("nothing of yours was left out of " + g->name));
    if (auto posted = following::post_held_back(hub, g->id); !posted) return std::unexpected(posted.error());
    return held;
}

Error attachment_unreadable(const Error&) { return Error("that attachment cannot be read"); }

}  // namespace velkarond::groups
