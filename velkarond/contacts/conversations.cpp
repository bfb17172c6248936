// Conversations: messages named by the user, and the entries that saying,
// editing, deleting, reacting and marking read write.

#include "velkarond/contacts/conversations.hpp"

#include <algorithm>
#include <variant>

#include "space/account.hpp"
#include "velkarond/contacts/attachments.hpp"
#include "velkarond/contacts/serve.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/store/settings.hpp"

namespace velkarond::contacts {

namespace rel = velkaron_space::relationship;

namespace conversation_writes {

// In UTF-8 every byte after the first of a character has the form 10xxxxxx. For 0xA9 the mask
// leaves 0x80, so it continues; for 'a', 0x61, it leaves 0x40.
bool continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

Error not_open() { return Error("that space is not open yet"); }

std::optional<Key32> own_identity(daemon::Daemon& hub) {
    auto core = hub.core();
    if (!core->identity) return std::nullopt;
    return core->identity->log.id();
}

// Drops the list of written entries; say calls write_and_push directly because it needs the first
// of them.
std::expected<void, Error> write(daemon::Daemon& hub, const Key32& space, std::vector<core::SpaceOp> ops) {
    auto wrote = hub.write_and_push(space, std::move(ops));
    if (!wrote) return std::unexpected(wrote.error());
    return {};
}

// A change of the conversation, then the contact's confirmation task, not
// waited for.
std::expected<void, Error> change(daemon::Daemon& hub, const ContactRecord& contact, std::vector<core::SpaceOp> ops) {
    auto wrote = write(hub, contact.relationship, std::move(ops));
    if (wrote) confirm(hub.shared_from_this(), contact.identity, contact.relationship);
    return wrote;
}

}  // namespace conversation_writes

// Counts the bytes that start a character, so "é", stored as C3 A9, counts once. The text is taken
// to be valid UTF-8.
std::size_t scalars(std::string_view text) noexcept {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return !conversation_writes::continuation(c); }));
}

// Cuts just before the start byte of character n, counted from 0, so no character is split. With
// "aéb" and n = 2, the starts lie at bytes 0, 1 and 3; at byte 3 two have been seen and "aé" is
// returned. A text of n characters or fewer comes back whole. The result is a view into the
// caller's text.
std::string_view first_scalars(std::string_view text, std::size_t n) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (conversation_writes::continuation(text[i])) continue;
        if (seen++ == n) return text.substr(0, i);
    }
    return text;
}

std::optional<MessageId> message_id(const Ref& r) {
    std::optional<velkaron_interface::Bytes> bytes;
    if (const auto* id = std::get_if<Ref::Id>(&r.form())) {
        bytes = velkaron_interface::IdGiven::from_bytes(id->bytes).bytes();
    } else if (const auto* hex = std::get_if<Ref::Hex>(&r.form())) {
        bytes = velkaron_interface::IdGiven::from_hex(hex->text).bytes();
    } else {
        // A reference given as a name is tried as hex too, since messages have no names to look
        // up.
        bytes = velkaron_interface::IdGiven::from_hex(std::get<Ref::Name>(r.form()).text).bytes();
    }
    MessageId out{};
    // An id of any other length is turned away here, before the copy into the fixed-size array.
    if (!bytes || bytes->size() != out.size()) return std::nullopt;
    std::ranges::copy(*bytes, out.begin());
    return out;
}

// Looks only in this contact's space, so an id from another conversation is not found. It takes
// the core itself; the callers in this file call it before taking their own handle.
std::expected<Message, Error> message_in(daemon::Daemon& hub, const ContactRecord& contact, const Ref& r) {
    const auto id = message_id(r);
    if (!id) return std::unexpected(Error("that is not a message"));
    auto core = hub.core();
    const auto* space = core::open_in(core->holders, contact.relationship);
    if (!space) return std::unexpected(conversation_writes::not_open());
    if (auto m = rel::message(*space, *id)) return std::move(*m);
    return std::unexpected(Error("there is no such message"));
}

std::expected<Owned, Error> own_message(daemon::Daemon& hub, const Ref& who, const Ref& r) {
    auto contact = listed_ref(hub, who);
    if (!contact) return std::unexpected(contact.error());
    auto message = message_in(hub, *contact, r);
    if (!message) return std::unexpected(message.error());
    // With no identity on this device the optional is empty and differs from every author, so the
    // change is refused.
    if (conversation_writes::own_identity(hub) != message->author) {
        return std::unexpected(Error("only what you wrote can be changed"));
    }
    return Owned{std::move(*contact), std::move(*message)};
}

std::expected<void, Error> edit_message(daemon::Daemon& hub, const Ref& who, const Ref& r, std::string_view text) {
    auto owned = own_message(hub, who, r);
    if (!owned) return std::unexpected(owned.error());
    // Trimming serves only this test; the text is stored as it was given.
    if (trim(text).empty()) return std::unexpected(Error("a message cannot be empty"));
    return conversation_writes::change(hub, owned->contact, {rel::edit_message(owned->message.id, text)});
}

std::expected<void, Error> delete_message(daemon::Daemon& hub, const Ref& who, const Ref& r) {
    auto owned = own_message(hub, who, r);
    if (!owned) return std::unexpected(owned.error());
    return conversation_writes::change(hub, owned->contact, {core::SpaceOp::delete_(owned->message.id)});
}

// Brings one's own reactions on the message down to one with this text, or to none when the text
// is blank.
std::expected<void, Error> react(daemon::Daemon& hub, const Ref& who, const Ref& r, std::string_view text) {
    const auto contact = listed_ref(hub, who);
    if (!contact) return std::unexpected(contact.error());
    const auto message = message_in(hub, *contact, r);
    if (!message) return std::unexpected(message.error());
    const std::string_view trimmed = trim(text);
    if (scalars(trimmed) > REACTION_LIMIT) return std::unexpected(Error("that is too long for a reaction"));
    const auto me = conversation_writes::own_identity(hub);
    // These point into message->reactions, so message must stay alive and unchanged until the
    // operations are built.
    std::vector<const rel::Reaction*> mine;
    for (const auto& reaction : message->reactions) {
        if (me && reaction.author == *me) mine.push_back(&reaction);
    }
    std::vector<core::SpaceOp> ops;
    if (mine.empty()) {
        if (!trimmed.empty()) ops.push_back(rel::create_reaction(message->id, trimmed));
    } else {
        // The first keep reactions are deleted. With three of one's own and a new text, keep is 2:
        // two go and the last is edited. With a blank text it is 3 and all go.
        const auto keep = trimmed.empty() ? mine.size() : mine.size() - 1;
        for (std::size_t i = 0; i < keep; ++i) ops.push_back(core::SpaceOp::delete_(mine[i]->id));
        // An unchanged text needs no edit, so repeating the same reaction writes nothing.
        if (!trimmed.empty() && mine.back()->text != trimmed) {
            ops.push_back(rel::edit_message(mine.back()->id, trimmed));
        }
    }
    if (ops.empty()) return {};
    return conversation_writes::change(hub, *contact, std::move(ops));
}

// Marks up to the other person's newest message in one of two places: a marker in the
// conversation's own space when read markers are on, or a record in the account's space when they
// are off. The reply's marked or kept flag says which was written; both stay false when nothing
// was.
std::expected<MarkReadReply, Error> mark_read_in(daemon::Daemon& hub, const Key32& space_id, std::string_view name) {
    const auto me = identity(hub);
    if (!me) return std::unexpected(me.error());
    // The handle on the core lasts only for this statement, so it is gone before the block below
    // takes another.
    const bool markers = settings::read_markers_on(*hub.core());
    MarkReadReply reply;
    reply.kept = false;
    reply.marked = false;
    if (!markers) reply.why = "read markers are off: others do not see what you have read";
    std::optional<Key32> target;
    std::vector<core::SpaceOp> ops;
    {
        auto core = hub.core();
        const auto* index = core->conversation(space_id);
        if (!index) return std::unexpected(conversation_writes::not_open());
        const auto* space = core::open_in(core->holders, space_id);
        // Nothing to mark while every message is one's own or read here; else
        // the mark names the other person's newest message.
        if (core->unread_here(space_id) == 0) return reply;
        // The starting value stands past the end, so the first call to previous gives the newest
        // message.
        std::size_t slot = SIZE_MAX;
        const velkaron_space::state::Node* node = nullptr;
        // The loop's work is all in its condition: step back, stop on null, and go on while the
        // message is one's own. Null is tested before author is read.
        while ((node = index->previous(*space, slot)) && node->author == *me) {
        }
        if (!node) return reply;
        const MessageId last = node->id;
        if (markers) {
            // The smallest id among one's live markers, as rel::read_marker finds it.
            std::optional<MessageId> marker;
            for (const auto& id : index->markers()) {
                const auto* m = space->state().node(id);
                // Taking the smallest id makes the choice independent of the order in which the
                // markers are listed.
                if (m && !m->deleted && m->author == *me && (!marker || id < *marker)) marker = id;
            }
            // A marker that exists is moved, and a new one is created only when there is none, so
            // that repeated reading does not pile up markers.
            if (marker) {
                ops.push_back(rel::set_read_marker(*marker, last));
            } else if (const auto conversation = rel::conversation(*space)) {
                ops.push_back(rel::create_read_marker(*conversation, last));
            }
            target = space_id;
        } else if (const auto* account = core->account(); account && account->space) {
            ops = velkaron_space::account::read_up_to_ops(account->space->state(), space_id, name, last);
            target = account->id;
        }
    }
    // Also covers a space without a conversation and an account that is not open: the reply goes
    // back with both flags false and no error.
    if (ops.empty() || !target) return reply;
    // Written after the block has let go of the core. The flag is set only once this has
    // succeeded.
    auto wrote = conversation_writes::write(hub, *target, std::move(ops));
    if (!wrote) return std::unexpected(wrote.error());
    (markers ? reply.marked : reply.kept) = true;
    return reply;
}

std::expected<MarkReadReply, Error> mark_read(daemon::Daemon& hub, const Ref& who) {
    const auto contact = listed_ref(hub, who);
    if (!contact) return std::unexpected(contact.error());
    return mark_read_in(hub, contact->relationship, contact->display_name);
}

// Builds the message from what was sent, without consulting the space. The id comes from the entry
// and position 0, so it is right only if the message was the entry's first op.
Message written_message(const Key32& entry, const Key32& author, std::string text, std::optional<MessageId> reply_to,
                        std::vector<rel::Attachment> attachments) {
    Message m;
    m.text = std::move(text);
    m.attachments = std::move(attachments);
    m.id = velkaron_space::entry::derived_id(entry, 0);
    m.entry = entry;
    m.author = author;
    m.reply_to = reply_to;
    return m;
}

// Prefers the space's own view of the message, provided it comes from the same entry. If the space
// is null or does not show it, the message as built is returned.
Message as_said(const velkaron_space::space::Space* space, Message written) {
    if (space) {
        if (auto m = rel::message(*space, written.id); m && m->entry == written.entry) return std::move(*m);
    }
    return written;
}

// Everything that can refuse, the contact, the message replied to and the files, is settled before
// the write, so a refusal leaves no message behind.
asio::awaitable<std::expected<Message, Error>> say(std::shared_ptr<daemon::Daemon> hub, SayArgs args) {
    using Out = std::expected<Message, Error>;
    const auto contact = listed_ref(*hub, args.who);
    if (!contact) co_return Out(std::unexpected(contact.error()));
    std::optional<MessageId> reply_to;
    if (args.reply_to) {
        const auto earlier = message_in(*hub, *contact, *args.reply_to);
        if (!earlier) co_return Out(std::unexpected(earlier.error()));
        reply_to = earlier->id;
    }
    // Awaited before the core is taken, so no handle on it is held while the files are read and
    // stored.
    auto attachments = co_await encode_attachments(hub, contact->relationship, std::move(args.attach));
    if (!attachments) co_return Out(std::unexpected(attachments.error()));
    std::vector<core::SpaceOp> ops;
    Key32 me{};
    {
        auto core = hub->core();
        const auto* space = core::open_in(core->holders, contact->relationship);
        const auto conversation = space ? rel::conversation(*space) : std::nullopt;
        if (!conversation) co_return Out(std::unexpected(conversation_writes::not_open()));
        if (core->identity) me = core->identity->log.id();
        // Must stay the first op: written_message derives the message's id from position 0. The
        // ops for shared files come after it.
        ops.push_back(rel::create_with(*conversation, args.text, reply_to, *attachments));
        auto files = rel::shared_files(*attachments, velkaron_space::state::ROOT);
        std::ranges::move(files, std::back_inserter(ops));
    }
    const auto wrote = hub->write_and_push(contact->relationship, std::move(ops));
    if (!wrote) co_return Out(std::unexpected(wrote.error()));
    // Guards the front() below, which needs at least one entry.
    if (wrote->empty()) co_return Out(std::unexpected(conversation_writes::not_open()));
    confirm(hub, contact->identity, contact->relationship);
    // The message is the first op of the first entry written.
    auto written = written_message(wrote->front(), me, std::move(args.text), reply_to, std::move(*attachments));
    // Kept until the return, because the space pointer handed to as_said is reached through it.
    auto core = hub->core();
    co_return as_said(core::open_in(core->holders, contact->relationship), std::move(written));
}

}  // namespace velkarond::contacts
