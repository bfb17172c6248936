#pragma once
// A group's conversation: its messages with their read state, finding one
// message, the check that the user may write, and editing, deleting,
// reacting and posting again what was held back. Writes are one entry
// each through the hub's write_and_push.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "interface/table/contacts.hpp"
#include "space/relationship.hpp"
#include "velkarond/groups/refs.hpp"

namespace velkarond::groups {

using velkaron_space::relationship::Message;

// The group's messages, oldest first, up to but not including the one
// `before` names (all of them without it).
Result<velkaron_interface::table::MessagesReply> messages(daemon::Daemon& hub, const Ref& group,
                                                          const std::optional<Ref>& before);
// The same newest first from the conversation's index, each row handed to
// `take` with its position in the whole list until `take` answers false:
// what it never takes is never read. The group's id and name go into
// `reply` before the first row; the number of the messages before `before`.
Result<std::uint64_t> messages_back(
    daemon::Daemon& hub, const Ref& group, const std::optional<Ref>& before,
    velkaron_interface::table::MessagesReply& reply,
    const std::function<bool(std::uint64_t position, velkaron_interface::table::Message row)>& take);
Result<Message> message_in(daemon::Daemon& hub, const Key32& group, const Ref& message);
// The message, when the user wrote it.
Result<Message> own_message(daemon::Daemon& hub, const Key32& group, const Ref& message);
// Refuses a reader, or one with no role in the group.
Result<void> may_write_in(daemon::Daemon& hub, const Found& group);
Result<void> ready_to_write(daemon::Daemon& hub, const Key32& group);
Result<void> edit_message(daemon::Daemon& hub, const Ref& group, const Ref& message, std::string_view text);
Result<void> delete_message(daemon::Daemon& hub, const Ref& group, const Ref& message);
Result<void> react(daemon::Daemon& hub, const Ref& group, const Ref& message, std::string_view text);
// Posts again what of the user's was held back; how many messages that was.
Result<std::uint64_t> post_again(daemon::Daemon& hub, const Ref& group);
// Whatever reading an attachment's content failed with.
Error attachment_unreadable(const Error& error);

}  // namespace velkarond::groups
