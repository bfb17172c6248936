#pragma once
// The handlers of this person's name, the contact list, one contact's
// change, invitations and introductions: "me", "contacts", "contact",
// "invite", "accept", "invitations", "cancel-invitation", "introductions",
// "introduce", "introduction-accept", "introduction-decline" and
// "group-connect".

#include "interface/table/requests.hpp"
#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

#define VELKARON_CONTACT_HANDLER(Args)                                      \
    template <>                                                             \
    struct Handler<velkaron_interface::table::Args> {                       \
        static Answer answer(velkaron_interface::table::Args args, const Hub& hub); \
    };
VELKARON_CONTACT_HANDLER(MeArgs)
VELKARON_CONTACT_HANDLER(ContactsArgs)
VELKARON_CONTACT_HANDLER(ContactArgs)
VELKARON_CONTACT_HANDLER(InviteArgs)
VELKARON_CONTACT_HANDLER(AcceptArgs)
VELKARON_CONTACT_HANDLER(InvitationsArgs)
VELKARON_CONTACT_HANDLER(CancelInvitationArgs)
VELKARON_CONTACT_HANDLER(IntroductionsArgs)
VELKARON_CONTACT_HANDLER(IntroduceArgs)
VELKARON_CONTACT_HANDLER(IntroductionAcceptArgs)
VELKARON_CONTACT_HANDLER(IntroductionDeclineArgs)
VELKARON_CONTACT_HANDLER(GroupConnectArgs)
#undef VELKARON_CONTACT_HANDLER

}  // namespace velkarond::control::typed
