#pragma once
// The reading side of conversations: one entry per contact, the messages of
// one conversation with the marks that tell the writer whether a message
// was sent and read, and the summaries of reactions and attachments.
// Everything is read under the core lock; nothing is written.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "interface/table/contacts.hpp"
#include "space/conversation_index.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/records.hpp"

namespace velkarond::contacts {

// One entry per contact the list shows by default, the newest
// conversation first; conversations without a dated message last.
std::vector<velkaron_interface::table::Conversation> conversations(daemon::Daemon& hub);

// The contact's messages, oldest first, up to but not including the one
// `before` names (all of them without it).
std::expected<std::vector<velkaron_interface::table::Message>, Error> messages(daemon::Daemon& hub, const Ref& who,
                                                                                const std::optional<Ref>& before);

// The same newest first, each row handed to `take` with its position in
// the whole list, until `take` answers false: what it never takes is
// never read. The number of messages before `before`.
std::expected<std::uint64_t, Error> messages_back(
    daemon::Daemon& hub, const Ref& who, const std::optional<Ref>& before,
    const std::function<bool(std::uint64_t position, velkaron_interface::table::Message row)>& take);

// How many of the messages come before the one the reference names: an id,
// hex text of one, or the beginning of exactly one message id.
std::expected<std::size_t, Error> upto(const velkaron_space::space::Space& space,
                                       std::span<const velkaron_space::relationship::Message> messages,
                                       const std::optional<Ref>& before);

namespace conversation_listings {
// The slot of the conversation's index before which the messages `before`
// names stand, as upto counts them (the end without it).
std::expected<std::size_t, Error> slot_upto(const velkaron_space::space::Space& space,
                                            const velkaron_space::relationship::ConversationIndex& index,
                                            const std::optional<Ref>& before);
}  // namespace conversation_listings

// One summary per reaction text: the last reaction of each author counts,
// cut to 16 characters, in the order of each text's first appearance.
std::vector<velkaron_interface::table::Reaction> reactions_of(const velkaron_space::relationship::Message& message,
                                                              const std::optional<Key32>& me);

// One message as a conversation lists it: for one's own messages the
// state is "read", else "waiting" while its entry is undelivered, else
// "sent".
velkaron_interface::table::Message row_of(const velkaron_space::relationship::Message& message,
                                          const std::optional<Key32>& me, bool read, bool undelivered);

// Name, media type and, for a valid blob reference, size of each attachment.
std::vector<velkaron_interface::table::Attachment> attachments_of(
    const velkaron_space::relationship::Message& message);

}  // namespace velkarond::contacts
