// Conversation listings: conversations, messages and their summaries.

#include "velkarond/contacts/listings.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <variant>

#include "encoding/error.hpp"
#include "encoding/text.hpp"
#include "space/files.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/contacts/list.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/names/pictures.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::contacts {

namespace rel = velkaron_space::relationship;
namespace table = velkaron_interface::table;

namespace conversation_listings {

Error no_message(std::string_view text) {
    std::string out = "there is no message ";
    velkaron_encoding::text::write_quoted(out, text);
    return Error(out + " here");
}

// Gives an id only for input of exactly the id's length; absent, shorter or longer bytes all come
// back as none, so callers need a single check.
std::optional<MessageId> sixteen(const std::optional<velkaron_interface::Bytes>& bytes) {
    MessageId out{};
    if (!bytes || bytes->size() != out.size()) return std::nullopt;
    std::ranges::copy(*bytes, out.begin());
    return out;
}

// A second match gives none instead of the first one found. With ids beginning a1 and a2, "a1"
// finds a message and "a" does not; an empty prefix, which would match everything, is turned away
// up front.
std::optional<MessageId> by_prefix(std::span<const rel::Message> messages, std::string_view prefix) {
    if (prefix.empty()) return std::nullopt;
    std::optional<MessageId> found;
    for (const auto& m : messages) {
        if (!velkaron_interface::hex(m.id).starts_with(prefix)) continue;
        if (found) return std::nullopt;
        found = m.id;
    }
    return found;
}

// The id the reference names, and the text a failure repeats.
std::pair<std::optional<MessageId>, std::string> named(std::span<const rel::Message> messages, const Ref& r) {
    using velkaron_interface::IdGiven;
    if (const auto* id = std::get_if<Ref::Id>(&r.form())) {
        return {sixteen(IdGiven::from_bytes(id->bytes).bytes()), r.text()};
    }
    if (const auto* hex = std::get_if<Ref::Hex>(&r.form())) {
        return {sixteen(IdGiven::from_hex(hex->text).bytes()), r.text()};
    }
    const std::string text(trim(std::get<Ref::Name>(r.form()).text));
    // A leading NUL marks the rest as hex of a whole id. If it is not one, the result is none,
    // with no attempt to read it as a prefix.
    if (text.starts_with('\0')) return {sixteen(IdGiven::from_hex(text.substr(1)).bytes()), text};
    // A complete id is tried before a prefix and is returned even if no message in the list
    // carries it; whether it exists is settled later, when the caller asks for its place.
    if (auto whole = sixteen(IdGiven::from_hex(text).bytes())) return {whole, text};
    return {by_prefix(messages, text), text};
}

}  // namespace conversation_listings

std::expected<std::size_t, Error> upto(const velkaron_space::space::Space& space,
                                       std::span<const rel::Message> messages, const std::optional<Ref>& before) {
    if (!before) return messages.size();
    const auto [id, text] = conversation_listings::named(messages, *before);
    // Both an unreadable reference and an id without a place in the space end in the same error,
    // which repeats the reference's text.
    const auto place = id ? rel::message_place(space, *id) : std::nullopt;
    if (!place) return std::unexpected(conversation_listings::no_message(text));
    // The count comes from the message's place in the space, so the named message need not itself
    // be in the list passed in.
    return rel::before_place(space, messages, *place);
}

// Works in two passes: first one reaction per author, then one summary per text. If A reacts "x",
// B "y" and then A "y", the first pass keeps A's "y" and B's "y", and the result is a single "y"
// with count 2. The kept pointers refer into message.reactions, which must not change meanwhile.
std::vector<table::Reaction> reactions_of(const rel::Message& message, const std::optional<Key32>& me) {
    // The last reaction of each author, in the place of its first.
    std::vector<const rel::Reaction*> kept;
    for (const auto& r : message.reactions) {
        auto same = std::ranges::find_if(kept, [&](const rel::Reaction* k) { return k->author == r.author; });
        if (same != kept.end()) {
            *same = &r;
        } else {
            kept.push_back(&r);
        }
    }
    std::vector<table::Reaction> out;
    for (const auto* r : kept) {
        // Cutting comes before grouping, so two longer texts that agree in the part kept are
        // counted as one.
        const std::string text(first_scalars(r->text, REACTION_LIMIT));
        auto group = std::ranges::find(out, text, &table::Reaction::text);
        if (group == out.end()) {
            table::Reaction fresh;
            fresh.count = 0;
            fresh.mine = false;
            fresh.text = text;
            out.push_back(std::move(fresh));
            // push_back may move the rows and invalidate iterators, so the group is looked up
            // again as the last element before it is counted.
            group = std::prev(out.end());
        }
        ++group->count;
        // Without an identity no reaction is marked as one's own.
        if (me && r->author == *me) group->mine = true;
    }
    return out;
}

std::vector<table::Attachment> attachments_of(const rel::Message& message) {
    std::vector<table::Attachment> out;
    for (const auto& a : message.attachments) {
        table::Attachment row;
        row.name = a.name;
        row.type = a.kind;
        // The size stays unset when the content record does not parse as a blob reference; name
        // and type are listed regardless.
        if (const auto ref = velkaron_space::files::BlobRef::from_record(a.content)) row.size = ref->size;
        out.push_back(std::move(row));
    }
    return out;
}

table::Message row_of(const rel::Message& m, const std::optional<Key32>& me, bool read, bool undelivered) {
    table::Message row;
    row.id = m.id;
    row.text = m.text;
    row.time = m.time;
    row.edited = m.edited;
    row.reply_to = m.reply_to;
    row.attachments = attachments_of(m);
    row.reactions = reactions_of(m, me);
    row.mine = me && m.author == *me;
    // Read wins over undelivered, so a message with a read mark never shows as waiting. Rows by
    // others, and all rows when there is no identity, leave the state unset.
    if (row.mine) row.state = read ? "read" : undelivered ? "waiting" : "sent";
    return row;
}

namespace conversation_listings {

// The slot of the conversation's index before which the reference's
// messages stand, as upto counts them.
std::expected<std::size_t, Error> slot_upto(const velkaron_space::space::Space& space,
                                            const rel::ConversationIndex& index, const std::optional<Ref>& before) {
    // Reads references by the same rules as named, but asks the index for a prefix match, so the
    // conversation's messages need not be loaded first. A change to the accepted forms has to be
    // made in both places.
    if (!before) return index.end_before(space, std::nullopt);
    using velkaron_interface::IdGiven;
    std::optional<MessageId> id;
    std::string text;
    if (const auto* given = std::get_if<Ref::Id>(&before->form())) {
        id = sixteen(IdGiven::from_bytes(given->bytes).bytes());
        text = before->text();
    } else if (const auto* hex = std::get_if<Ref::Hex>(&before->form())) {
        id = sixteen(IdGiven::from_hex(hex->text).bytes());
        text = before->text();
    } else {
        text = std::string(trim(std::get<Ref::Name>(before->form()).text));
        if (text.starts_with('\0')) {
            id = sixteen(IdGiven::from_hex(text.substr(1)).bytes());
        } else if (auto whole = sixteen(IdGiven::from_hex(text).bytes())) {
            id = whole;
        } else {
            // Reached only when the text is not a whole id, the same order of precedence as in
            // named.
            id = index.by_prefix(text);
        }
    }
    const auto place = id ? rel::message_place(space, *id) : std::nullopt;
    if (!place) return std::unexpected(no_message(text));
    return index.end_before(space, place);
}

}  // namespace conversation_listings

// Walks the index backwards from the slot before the reference and reads one message per step.
// Errors for an unknown contact, a space that is not open or a bad reference are returned before
// take is called.
std::expected<std::uint64_t, Error> messages_back(daemon::Daemon& hub, const Ref& who, const std::optional<Ref>& before,
                                                  const std::function<bool(std::uint64_t, table::Message)>& take) {
    const auto contact = listed_ref(hub, who);
    if (!contact) return std::unexpected(contact.error());
    std::set<Key32> undelivered;
    // Asked before the core is locked below. Without a mailbox the set stays empty, and one's own
    // unread messages then show as sent.
    if (hub.mailbox) {
        undelivered = hub.mailbox->not_sent(
            contact->relationship, contact->identity,
            mailbox::written_unmarked(hub, contact->relationship, contact->identity).ids);
    }
    // The lock is held until the function returns, including during every call of take, so the
    // callback must be short and must not ask for the core lock itself.
    auto core = hub.core();
    std::optional<Key32> me;
    if (core->identity) me = core->identity->log.id();
    const auto* index = core->conversation(contact->relationship);
    if (!index) return std::unexpected(Error("that space is not open yet"));
    // Dereferenced without a check: an index for the relationship is taken to mean that its space
    // is open.
    const auto& space = *core::open_in(core->holders, contact->relationship);
    auto slot = conversation_listings::slot_upto(space, *index, before);
    if (!slot) return std::unexpected(slot.error());
    const std::uint64_t n = index->count_before(*slot);
    const rel::ReadBy read(space, contact->identity, index->markers());
    // Positions count from the oldest message: with n = 3 take receives 2, 1 and 0. Each round
    // hands the same slot to previous, so the walk depends on that call moving it back.
    for (std::uint64_t position = n; position > 0; --position) {
        const auto* node = index->previous(space, *slot);
        const auto m = node ? rel::message(space, node->id) : std::nullopt;
        // The index lists only messages the space can read, so a miss here means the two have
        // diverged and is treated as a broken invariant, not as an error for the caller.
        if (!m) velkaron_encoding::error::broken_invariant("a message the index holds reads");
        // Stopping early does not alter the result, which is still the full count before the
        // reference.
        if (!take(position - 1, row_of(*m, me, read.read(m->id, m->entry), undelivered.contains(m->entry)))) break;
    }
    return n;
}

std::expected<std::vector<table::Message>, Error> messages(daemon::Daemon& hub, const Ref& who,
                                                           const std::optional<Ref>& before) {
    std::vector<table::Message> out;
    // Always answers true, so everything is read; the rows arrive newest first and are turned
    // round afterwards.
    const auto n = messages_back(hub, who, before, [&](std::uint64_t, table::Message row) {
        out.push_back(std::move(row));
        return true;
    });
    if (!n) return std::unexpected(n.error());
    std::ranges::reverse(out);
    return out;
}

std::vector<table::Conversation> conversations(daemon::Daemon& hub) {
    // Fetched before the core lock is taken, as in list.
    const auto [connected, relayed, near] = live(hub);
    const auto now = core::now_ms();
    // The sort key travels beside the row instead of being read from it, because it may differ
    // from the time shown.
    std::vector<std::pair<std::optional<std::uint64_t>, table::Conversation>> keyed;
    {
        auto core = hub.core();
        std::optional<Key32> me;
        if (core->identity) me = core->identity->log.id();
        // Read once here and passed to every reach_summary call, which would otherwise collect the
        // names and grants again for each contact.
        const auto known = reach_names(*core);
        for (const auto& c : core->contacts()) {
            if (c.marker || c.refused) continue;
            table::Conversation row;
            row.unread = 0;
            std::optional<std::uint64_t> key;
            // Without an index the row is still listed, with no unread messages, no last message
            // and no sort key, so it lands among the undated ones.
            if (const auto* index = core->conversation(c.relationship)) {
                const auto& space = *core::open_in(core->holders, c.relationship);
                row.unread = core->unread_here(c.relationship);
                if (const auto* node = index->newest(space)) {
                    const auto newest = rel::message(space, node->id);
                    if (!newest) velkaron_encoding::error::broken_invariant("a message the index holds reads");
                    table::Last last;
                    last.text = newest->text;
                    last.mine = me && newest->author == *me;
                    last.time = newest->time;
                    row.last = std::move(last);
                    // Capping at the present keeps a message dated in the future from holding the
                    // top place. With now at 1000 and a message time of 5000 the key is 1000,
                    // while the row still shows 5000.
                    if (newest->time) key = std::min(*newest->time, now);
                }
            }
            row.id = velkaron_interface::short_id(c.identity);
            row.name = c.display_name;
            row.suggested = c.suggested_name;
            row.introductions = c.introductions;
            row.own = c.named;
            row.trusted = c.trusted;
            row.picture = names::picture(hub.paths.data_dir, c.picture);
            row.reach = reach_summary(*core, c.relationship, known);
            row.connected = connected.contains(c.identity);
            row.relayed = relayed.contains(c.identity);
            row.nearby = near.contains(c.identity);
            keyed.emplace_back(key, std::move(row));
        }
    }
    // Dated rows come before undated ones and newer before older. Two undated rows, or two with
    // equal keys, compare as equal, and the stable sort leaves them in the order of
    // core->contacts().
    std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
        if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
        return *a.first > *b.first;
    });
    std::vector<table::Conversation> out;
    out.reserve(keyed.size());
    for (auto& [key, row] : keyed) out.push_back(std::move(row));
    return out;
}

}  // namespace velkarond::contacts
