#pragma once
// The writing side of a conversation: finding a message the user named,
// saying, editing, deleting, reacting and marking read. Every change is one
// entry through the hub's write_and_push.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "interface/table/contacts.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/records.hpp"

namespace velkarond::contacts {

using velkaron_space::relationship::Message;
using MessageId = velkaron_space::state::NodeId;

// The longest reaction, in Unicode scalar values.
inline constexpr std::size_t REACTION_LIMIT = 16;
// The number of Unicode scalar values of UTF-8 text.
std::size_t scalars(std::string_view text) noexcept;
// The text cut to its first `n` scalar values.
std::string_view first_scalars(std::string_view text, std::size_t n) noexcept;

// The 16-byte message id a reference names: a name read as hex of even
// length, an id form as its bytes; none otherwise.
std::optional<MessageId> message_id(const Ref& r);
// The live message of the contact's conversation that the reference names.
std::expected<Message, Error> message_in(daemon::Daemon& hub, const ContactRecord& contact, const Ref& r);

struct Owned {
    ContactRecord contact;
    Message message;
};
// The listed contact and its message, which this identity wrote.
std::expected<Owned, Error> own_message(daemon::Daemon& hub, const Ref& who, const Ref& r);

// Sets the text of one's own message as written (a blank text is refused).
std::expected<void, Error> edit_message(daemon::Daemon& hub, const Ref& who, const Ref& r, std::string_view text);
std::expected<void, Error> delete_message(daemon::Daemon& hub, const Ref& who, const Ref& r);
// Sets, replaces or (with blank text) removes this person's reaction to any
// message of the conversation; nothing to change writes nothing.
std::expected<void, Error> react(daemon::Daemon& hub, const Ref& who, const Ref& r, std::string_view text);

using velkaron_interface::table::MarkReadReply;
// Marks the conversation of the space read up to the newest message from
// the other side; `name` labels the mark kept in the account space when
// read markers are off.
std::expected<MarkReadReply, Error> mark_read_in(daemon::Daemon& hub, const Key32& space, std::string_view name);
std::expected<MarkReadReply, Error> mark_read(daemon::Daemon& hub, const Ref& who);

// A message as `say` writes it: its node is the one the first op of the
// entry creates. The time is the entry's, which only the space shows.
Message written_message(const Key32& entry, const Key32& author, std::string text, std::optional<MessageId> reply_to,
                        std::vector<velkaron_space::relationship::Attachment> attachments);
// The message of that entry as the space shows it when it still does
// (null: the space is not there), else the message as written: a write
// that succeeded is not turned into a failure by what happened since.
Message as_said(const velkaron_space::space::Space* space, Message written);

struct SayArgs {
    Ref who;
    std::string text;
    std::optional<Ref> reply_to;
    std::vector<std::filesystem::path> attach;
};
// Says a message to a listed contact, its files stored as attachments
// first; the message as written.
asio::awaitable<std::expected<Message, Error>> say(std::shared_ptr<daemon::Daemon> hub, SayArgs args);

}  // namespace velkarond::contacts
