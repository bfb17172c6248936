#pragma once
// The handlers of conversations with contacts and in groups:
// "conversations", "messages", "say", "save-attachment", "edit-message",
// "delete-message", "react" and "mark-read". A given `group` chooses the
// group's conversation and `who` is then not read.

#include <expected>

#include "interface/table/requests.hpp"
#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

// The conversation's messages before `before`, oldest first, with the
// reply's `group` and `name`; the group's when `group` is given.
std::expected<velkaron_interface::table::MessagesReply, Failure> messages(
    const Hub& hub, const velkaron_interface::table::MessagesArgs& args);

#define VELKARON_CONVERSATION_HANDLER(Args)                                 \
    template <>                                                             \
    struct Handler<velkaron_interface::table::Args> {                       \
        static Answer answer(velkaron_interface::table::Args args, const Hub& hub); \
    };
VELKARON_CONVERSATION_HANDLER(ConversationsArgs)
VELKARON_CONVERSATION_HANDLER(MessagesArgs)
VELKARON_CONVERSATION_HANDLER(SayArgs)
VELKARON_CONVERSATION_HANDLER(SaveAttachmentArgs)
VELKARON_CONVERSATION_HANDLER(EditMessageArgs)
VELKARON_CONVERSATION_HANDLER(DeleteMessageArgs)
VELKARON_CONVERSATION_HANDLER(ReactArgs)
VELKARON_CONVERSATION_HANDLER(MarkReadArgs)
#undef VELKARON_CONVERSATION_HANDLER

}  // namespace velkarond::control::typed
