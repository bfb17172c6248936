// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/conversation_handlers.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "interface/typed/paging.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/contacts/list.hpp"
#include "velkarond/contacts/listings.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/contacts/saving.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/control/paged.hpp"
#include "velkarond/groups/conversation.hpp"
#include "velkarond/groups/saying.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;

namespace conversation_handlers {

// Answers requests to list, read and write conversations, save attachments, edit, delete, react
// and mark as read. A handler turns the given references into refs, refuses a request that lacks a
// needed argument, and passes the work to the group or contact functions, the group going first
// when both are named. Errors from those functions come back as failures, and results are encoded
// under the request's own table entry. Reading messages differs: rows are taken newest first until
// the page is full, then turned round so the reply runs oldest first.
Failure missing(std::string_view field) { return Failure("missing argument " + std::string(field)); }

// Nothing here ties R to the entry, so the caller must pass the reply type that belongs to that
// request.
template <class R>
Bytes body(const Request& entry, const R& reply) {
    return velkaron_interface::typed::reply_body(entry.name, reply);
}

// For changes that have nothing to report: success becomes an empty Done reply, an error becomes a
// failure.
std::expected<Bytes, Failure> done(const Request& entry, const std::expected<void, Error>& outcome) {
    if (!outcome) return std::unexpected(Failure::of(outcome.error()));
    return body(entry, table::Done{});
}

// An absent list and an empty one both give no paths. The paths are not checked here.
std::vector<std::filesystem::path> paths_of(std::optional<std::vector<std::string>> given) {
    std::vector<std::filesystem::path> out;
    for (auto& p : given.value_or(std::vector<std::string>{})) out.emplace_back(std::move(p));
    return out;
}

Bytes saved_body(contacts::Saved saved) {
    table::SaveReply reply;
    reply.path = std::move(saved.path);
    reply.size = saved.size;
    return body(table::SAVE_ATTACHMENT, reply);
}

}  // namespace conversation_handlers


// Reads every message before `before` without applying `limit`, which is why `more` is false;
// cutting to a page is left to the caller.
std::expected<table::MessagesReply, Failure> messages(const Hub& hub, const table::MessagesArgs& args) {
    const auto before = args.before ? std::optional(ref_of(*args.before)) : std::nullopt;
    if (args.group) {
        auto reply = groups::messages(*hub, ref_of(*args.group), before);
        if (!reply) return std::unexpected(Failure::of(reply.error()));
        return std::move(*reply);
    }
    if (!args.who) return std::unexpected(conversation_handlers::missing("who"));
    const auto who = ref_of(*args.who);
    auto rows = contacts::messages(*hub, who, before);
    if (!rows) return std::unexpected(Failure::of(rows.error()));
    table::MessagesReply reply;
    reply.messages = std::move(*rows);
    reply.more = false;
    // The name is an extra: if the contact is not found here, the messages are still returned
    // without it.
    if (auto contact = contacts::find_ref(*hub, who)) reply.name = contact->display_name;
    return reply;
}

Answer Handler<table::ConversationsArgs>::answer(table::ConversationsArgs args, const Hub& hub) {
    table::ConversationsReply reply;
    // The whole list is built for every page; `after` and `limit` take effect only in one_list.
    reply.conversations = contacts::conversations(*hub);
    reply.more = false;
    co_return paged::one_list(table::CONVERSATIONS, std::move(reply), &table::ConversationsReply::conversations,
                              "conversations", args.after, args.limit);
}

Answer Handler<table::MessagesArgs>::answer(table::MessagesArgs args, const Hub& hub) {
    namespace paging = velkaron_interface::typed;
    if (args.group || args.who) {
        // A page is read newest first from the conversation's index, as
        // many as fit: the cut page_before makes, without the rest.
        const auto before = args.before ? std::optional(ref_of(*args.before)) : std::nullopt;
        table::MessagesReply reply;
        reply.more = false;
        // Set before the walk, because the room for rows is measured from the reply as it stands
        // at the first row, and a name added later would not be counted. A group's walk gets the
        // reply itself for the same reason.
        if (!args.group)
            if (auto contact = contacts::find_ref(*hub, ref_of(*args.who))) reply.name = contact->display_name;
        // Measured at the first row, once a group's walk has named it.
        std::optional<std::uint64_t> room;
        // The limit on the number of rows; `room` limits their total size, and whichever is
        // reached first ends the page.
        const std::uint64_t most = paging::detail::max_of(args.limit);
        std::vector<table::Message> kept;
        std::uint64_t sum = 0;
        // Holds the finished answer for a newest row that is too large even alone.
        std::optional<Bytes> refused;
        // Called for each row, newest first; false means the page takes no more. The position
        // serves only to name the row in the too-large answer.
        const auto take = [&](std::uint64_t position, table::Message row) {
            if (!room) room = paging::item_room(table::MESSAGES, paging::item_size(reply));
            if (kept.size() >= most) return false;
            const std::uint64_t size = paging::item_size(row);
            sum += size;
            // With room for 1000 and rows of 400, 500 and 300, the sums are 400, 900 and 1200, so
            // two rows are kept. Only when nothing is kept yet is the row reported as too large;
            // otherwise it is left for the next page.
            if (sum > *room) {
                if (kept.empty()) refused = paging::too_large(table::MESSAGES, "messages", position, size, paging::ById{}(row));
                return false;
            }
            kept.push_back(std::move(row));
            return true;
        };
        // Only the chosen side is evaluated, so `who` is not read when a group is given.
        auto n = args.group ? groups::messages_back(*hub, ref_of(*args.group), before, reply, take)
                            : contacts::messages_back(*hub, ref_of(*args.who), before, take);
        if (!n) co_return std::unexpected(Failure::of(n.error()));
        // Sent as the reply body, since an empty page would give the caller no id to page on from.
        if (refused) co_return std::move(*refused);
        // Must come before `next` is set: the oldest kept row is at the front only after this.
        std::ranges::reverse(kept);
        // The walk's count is compared with the rows kept: if it gives 12 and 10 were kept, more
        // remain. The next request then passes the oldest kept id as `before`.
        reply.more = kept.size() != *n;
        if (reply.more && !kept.empty()) reply.next = kept.front().id;
        reply.messages = std::move(kept);
        co_return conversation_handlers::body(table::MESSAGES, reply);
    }
    auto reply = messages(hub, args);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The newest that fit beside the rest of the reply; `next` pages back.
    auto items = std::move(reply->messages);
    reply->messages = {};
    const std::uint64_t rest = paging::item_size(*reply);
    auto more = paging::page_before(table::MESSAGES, "messages", items, rest, args.limit, paging::ById{});
    if (!more) co_return std::move(more.error());
    reply->more = *more;
    if (*more && !items.empty()) reply->next = items.front().id;
    reply->messages = std::move(items);
    co_return conversation_handlers::body(table::MESSAGES, *reply);
}

Answer Handler<table::SayArgs>::answer(table::SayArgs args, const Hub& hub) {
    // Only absence is tested, here and for the text; an empty text goes on to the function that
    // writes it.
    if (!args.group && !args.who) co_return std::unexpected(conversation_handlers::missing("who"));
    if (!args.text) co_return std::unexpected(conversation_handlers::missing("text"));
    const auto reply_to = args.reply_to ? std::optional(ref_of(*args.reply_to)) : std::nullopt;
    auto attach = conversation_handlers::paths_of(std::move(args.attach));
    table::SayReply reply;
    if (args.group) {
        // The text can be moved, as nothing reads it later on this path. The group's reply goes
        // out with `reachable` untouched.
        groups::SayArgs said{ref_of(*args.group), std::move(*args.text), reply_to, std::move(attach)};
        auto wrote = co_await groups::say(hub, std::move(said));
        if (!wrote) co_return std::unexpected(Failure::of(wrote.error()));
        co_return conversation_handlers::body(table::SAY, reply);
    }
    const auto who = ref_of(*args.who);
    // Taken now, because the list is moved into `said` on the next line.
    const bool attached = !attach.empty();
    // The text is copied, not moved, because reachable needs it after the message is written.
    contacts::SayArgs said{who, *args.text, reply_to, std::move(attach)};
    auto wrote = co_await contacts::say(hub, std::move(said));
    if (!wrote) co_return std::unexpected(Failure::of(wrote.error()));
    // Files go only where a session carries them.
    const auto contact = contacts::find_ref(*hub, who);
    // Worked out after the message is written. It is false for any message with files and when the
    // contact is not found.
    reply.reachable = !attached && contact && contacts::reachable(*hub, *contact, *args.text);
    co_return conversation_handlers::body(table::SAY, reply);
}

Answer Handler<table::SaveAttachmentArgs>::answer(table::SaveAttachmentArgs args, const Hub& hub) {
    if (!args.group && !args.who) co_return std::unexpected(conversation_handlers::missing("who"));
    if (!args.id) co_return std::unexpected(conversation_handlers::missing("id"));
    if (!args.to) co_return std::unexpected(conversation_handlers::missing("to"));
    // A request without an index means the attachment at 0.
    const auto index = args.index.value_or(0);
    // `to` is moved on both sides, which is sound because only one of them runs.
    auto saved = args.group ? co_await groups::save_attachment(hub, ref_of(*args.group), ref_of(*args.id), index,
                                                               std::move(*args.to))
                            : co_await contacts::save_attachment(hub, ref_of(*args.who), ref_of(*args.id), index,
                                                                 std::move(*args.to));
    if (!saved) co_return std::unexpected(Failure::of(saved.error()));
    co_return conversation_handlers::saved_body(std::move(*saved));
}

Answer Handler<table::EditMessageArgs>::answer(table::EditMessageArgs args, const Hub& hub) {
    if (!args.group && !args.who) co_return std::unexpected(conversation_handlers::missing("who"));
    if (!args.id) co_return std::unexpected(conversation_handlers::missing("id"));
    if (!args.text) co_return std::unexpected(conversation_handlers::missing("text"));
    const auto id = ref_of(*args.id);
    // The check above makes reading `who` valid here, since this side runs only when there is no
    // group. The same holds for deleting and reacting.
    co_return conversation_handlers::done(table::EDIT_MESSAGE, args.group ? groups::edit_message(*hub, ref_of(*args.group), id, *args.text)
                                                   : contacts::edit_message(*hub, ref_of(*args.who), id, *args.text));
}

Answer Handler<table::DeleteMessageArgs>::answer(table::DeleteMessageArgs args, const Hub& hub) {
    if (!args.group && !args.who) co_return std::unexpected(conversation_handlers::missing("who"));
    if (!args.id) co_return std::unexpected(conversation_handlers::missing("id"));
    // Made once, as both sides need the message's ref.
    const auto id = ref_of(*args.id);
    co_return conversation_handlers::done(table::DELETE_MESSAGE, args.group ? groups::delete_message(*hub, ref_of(*args.group), id)
                                                     : contacts::delete_message(*hub, ref_of(*args.who), id));
}

Answer Handler<table::ReactArgs>::answer(table::ReactArgs args, const Hub& hub) {
    if (!args.group && !args.who) co_return std::unexpected(conversation_handlers::missing("who"));
    if (!args.id) co_return std::unexpected(conversation_handlers::missing("id"));
    // Refuses only a missing text; an empty one is passed on to react.
    if (!args.text) co_return std::unexpected(conversation_handlers::missing("text"));
    const auto id = ref_of(*args.id);
    co_return conversation_handlers::done(table::REACT, args.group ? groups::react(*hub, ref_of(*args.group), id, *args.text)
                                            : contacts::react(*hub, ref_of(*args.who), id, *args.text));
}

Answer Handler<table::MarkReadArgs>::answer(table::MarkReadArgs args, const Hub& hub) {
    // Starts out holding an empty reply, not an error, so each branch must assign it or leave
    // early before it is tested.
    std::expected<table::MarkReadReply, Error> marked;
    if (args.group) {
        const auto g = groups::joined_ref(*hub, ref_of(*args.group));
        if (!g) co_return std::unexpected(Failure::of(g.error()));
        // Both branches end in the same function: a group is marked by its own id, a contact by
        // the id of the relationship, each with the name to show.
        marked = contacts::mark_read_in(*hub, g->id, g->name);
    } else {
        // `who` is needed only here, so a request that names a group may leave it out.
        if (!args.who) co_return std::unexpected(conversation_handlers::missing("who"));
        const auto contact = contacts::listed_ref(*hub, ref_of(*args.who));
        if (!contact) co_return std::unexpected(Failure::of(contact.error()));
        marked = contacts::mark_read_in(*hub, contact->relationship, contact->display_name);
    }
    if (!marked) co_return std::unexpected(Failure::of(marked.error()));
    co_return conversation_handlers::body(table::MARK_READ, *marked);
}

}  // namespace velkarond::control::typed
