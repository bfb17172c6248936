// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/contact_handlers.hpp"

#include <utility>

#include "interface/typed/paging.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/introductions.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/contacts/list.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/contacts/settings.hpp"
#include "velkarond/control/accept_failure.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/control/paged.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/names/names.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;

namespace contact_handlers {

// Names the absent argument by its request field, so the client can tell which one to add.
Failure missing(std::string_view field) { return Failure("missing argument " + std::string(field)); }

template <class R>
Bytes body(const Request& entry, const R& reply) {
    return velkaron_interface::typed::reply_body(entry.name, reply);
}

// Only the error of the outcome is read. A value it may carry is dropped, and success becomes a
// bare Done under the entry's name.
template <class T>
std::expected<Bytes, Failure> done(const Request& entry, const std::expected<T, Error>& outcome) {
    if (!outcome) return std::unexpected(Failure::of(outcome.error()));
    return body(entry, table::Done{});
}

// The shared end of renames, category changes and settings: they all answer under CONTACT_CHANGE,
// so a client reads one reply shape for them.
std::expected<Bytes, Failure> contact_reply(const std::expected<table::ContactReply, Error>& outcome) {
    if (!outcome) return std::unexpected(Failure::of(outcome.error()));
    return body(table::CONTACT_CHANGE, *outcome);
}

// The contact's picture set from the text, or cleared by a blank one; the
// reply names the contact and its cached picture.
Answer picture(Hub hub, velkaron_interface::Ref who, std::string text) {
    // The contact is resolved first, so an unknown one fails before the picture is touched.
    auto contact = contacts::find_ref(*hub, who);
    if (!contact) co_return std::unexpected(Failure::of(contact.error()));
    // Decided before the text is moved into set_picture below; afterwards it could no longer be
    // read reliably. A text of spaces alone counts as clearing.
    const bool clears = velkarond::trim(text).empty();
    auto set = co_await names::set_picture(hub, *contact, std::move(text));
    if (!set) co_return std::unexpected(Failure::of(set.error()));
    table::ContactReply reply;
    if (!clears) {
        // Looked up again because setting the picture may have suspended and the contact may have
        // changed since. If it is gone by now, the name stays unset and the reply still succeeds.
        // After clearing, the reply keeps its defaults.
        if (auto now = contacts::find_ref(*hub, who)) reply.name = now->display_name;
        reply.picture = std::move(*set);
    }
    co_return body(table::CONTACT_CHANGE, reply);
}

// A `setting` of request "contact", `who` already checked.
Answer setting(Hub hub, velkaron_interface::Ref who, std::string word, std::optional<std::string> host) {
    if (word == "no-host") {
        // Only this setting needs a host; for the others a given host is ignored.
        if (!host) co_return std::unexpected(missing("host"));
        co_return contact_reply(co_await contacts::no_host(hub, std::move(who), std::move(*host)));
    }
    // Two words for one switch: "name-hosts" passes true and "no-hosts" passes false.
    if (word == "no-hosts" || word == "name-hosts") {
        co_return contact_reply(co_await contacts::name_hosts(hub, std::move(who), word == "name-hosts"));
    }
    // Other words are not checked here but go to contacts::set as they are, and its outcome
    // becomes the reply.
    co_return contact_reply(contacts::set(*hub, who, word));
}

}  // namespace contact_handlers


Answer Handler<table::MeArgs>::answer(table::MeArgs args, const Hub& hub) {
    auto me = names::me(*hub, std::move(args.name));
    if (!me) co_return std::unexpected(Failure::of(me.error()));
    co_return contact_handlers::body(table::ME, *me);
}

Answer Handler<table::ContactsArgs>::answer(table::ContactsArgs args, const Hub& hub) {
    table::ContactsReply reply;
    // The whole list is built first, and one_list receives it with `after` and `limit`. An absent
    // `all` counts as false.
    reply.contacts = contacts::list(*hub, args.all.value_or(false));
    reply.more = false;
    co_return paged::one_list(table::CONTACTS, std::move(reply), &table::ContactsReply::contacts, "contacts", args.after,
                       args.limit);
}

Answer Handler<table::ContactArgs>::answer(table::ContactArgs args, const Hub& hub) {
    // The first change given is the one made: name, picture, category, setting.
    const bool change = args.name || args.picture || args.category;
    // Checked before `who`, so a request with neither a change nor a setting is told about the
    // setting even when the contact is missing too.
    if (!change && !args.setting) co_return std::unexpected(contact_handlers::missing("setting"));
    if (!args.who) co_return std::unexpected(contact_handlers::missing("who"));
    const auto who = ref_of(*args.who);
    // Each branch returns, so one request makes one change: with a name and a category given, the
    // contact is renamed and the category is ignored without an error.
    if (args.name) co_return contact_handlers::contact_reply(contacts::rename(*hub, who, *args.name));
    if (args.picture) co_return co_await contact_handlers::picture(hub, who, std::move(*args.picture));
    if (args.category) co_return contact_handlers::contact_reply(contacts::set_category(*hub, who, *args.category));
    // Reached only without a name, picture or category, and then the check at the top guarantees
    // that `setting` holds a word.
    co_return co_await contact_handlers::setting(hub, who, std::move(*args.setting), std::move(args.host));
}

Answer Handler<table::InviteArgs>::answer(table::InviteArgs args, const Hub& hub) {
    // Absent flags count as false, so a plain request makes an invitation without the two
    // restrictions. The address, name and `meant_for` are passed on even when absent.
    auto code = contacts::invite(*hub, std::move(args.address), std::move(args.name), args.hosts_only.value_or(false),
                                 args.no_introductions.value_or(false), std::move(args.meant_for));
    if (!code) co_return std::unexpected(Failure::of(code.error()));
    table::InviteReply reply;
    reply.code = std::move(*code);
    co_return contact_handlers::body(table::INVITE, reply);
}

Answer Handler<table::AcceptArgs>::answer(table::AcceptArgs args, const Hub& hub) {
    if (!args.code) co_return std::unexpected(contact_handlers::missing("code"));
    contacts::AcceptArgs accept;
    // Whom a recovery invitation is for is found before anything is dialled.
    if (args.for_) {
        // An unknown contact ends the request here, with the code still unused. Only the identity
        // is kept, not the contact record.
        auto whom = contacts::find_ref(*hub, ref_of(*args.for_));
        if (!whom) co_return std::unexpected(Failure::of(whom.error()));
        accept.for_whom = whom->identity;
    }
    accept.met = velkaron_space::account::Met{.how = 1, .by = std::nullopt, .group = std::nullopt, .via = args.via};
    accept.text = std::move(*args.code);
    accept.name = std::move(args.name);
    // The request names restrictions while `accept` names permissions, so both flags are turned
    // round: an absent or false `hosts_only` gives connects = true, and a true one gives false.
    // The same goes for introductions.
    accept.connects = !args.hosts_only.value_or(false);
    accept.introductions = !args.no_introductions.value_or(false);
    accept.in_person = true;
    auto accepted = co_await contacts::accept_for(hub, std::move(accept));
    // Uses failure_of and not Failure::of as the other handlers do, since accepting has its own
    // translation of errors.
    if (!accepted) co_return std::unexpected(failure_of(accepted.error()));
    table::AcceptReply reply;
    reply.name = std::move(accepted->name);
    reply.recovery_of = accepted->recovery_of;
    // Set only when it is true, so a first acceptance leaves the field untouched instead of
    // sending an explicit false.
    if (accepted->again) reply.again = true;
    co_return contact_handlers::body(table::ACCEPT, reply);
}

Answer Handler<table::InvitationsArgs>::answer(table::InvitationsArgs args, const Hub& hub) {
    table::InvitationsReply reply;
    // Fetched whole and then passed to one_list, in the same way as the contacts.
    reply.invitations = contacts::invitations(*hub);
    reply.more = false;
    co_return paged::one_list(table::INVITATIONS, std::move(reply), &table::InvitationsReply::invitations, "invitations",
                       args.after, args.limit);
}

Answer Handler<table::CancelInvitationArgs>::answer(table::CancelInvitationArgs args, const Hub& hub) {
    if (!args.id) co_return std::unexpected(contact_handlers::missing("id"));
    // The id is used as given, whereas the introduction handlers below turn theirs into a
    // reference with ref_of first.
    co_return contact_handlers::done(table::CANCEL_INVITATION, contacts::cancel_invitation(*hub, *args.id));
}

Answer Handler<table::IntroductionsArgs>::answer(table::IntroductionsArgs args, const Hub& hub) {
    table::IntroductionsReply reply;
    reply.introductions = introductions::list(*hub);
    reply.more = false;
    co_return paged::one_list(table::INTRODUCTIONS, std::move(reply), &table::IntroductionsReply::introductions,
                       "introductions", args.after, args.limit);
}

Answer Handler<table::IntroduceArgs>::answer(table::IntroduceArgs args, const Hub& hub) {
    // The arguments are checked one after the other, so with both missing only `who` is reported.
    if (!args.who) co_return std::unexpected(contact_handlers::missing("who"));
    if (!args.to) co_return std::unexpected(contact_handlers::missing("to"));
    co_return contact_handlers::done(
        table::INTRODUCE, introductions::introduce(*hub, ref_of(*args.who), ref_of(*args.to), std::move(args.note)));
}

Answer Handler<table::IntroductionAcceptArgs>::answer(table::IntroductionAcceptArgs args, const Hub& hub) {
    if (!args.id) co_return std::unexpected(contact_handlers::missing("id"));
    auto accepted = co_await introductions::accept(hub, ref_of(*args.id));
    if (!accepted) co_return std::unexpected(Failure::of(accepted.error()));
    table::IntroductionAcceptReply reply;
    // There are two layers here: the outer one is the error handled above, the inner one says
    // whether there is an accepted contact to tell of. When the inner one is empty, the request
    // still succeeds and the reply keeps its defaults.
    if (*accepted) {
        reply.name = std::move((*accepted)->name);
        reply.recovery_of = (*accepted)->recovery_of;
    }
    co_return contact_handlers::body(table::INTRODUCTION_ACCEPT, reply);
}

Answer Handler<table::IntroductionDeclineArgs>::answer(table::IntroductionDeclineArgs args, const Hub& hub) {
    if (!args.id) co_return std::unexpected(contact_handlers::missing("id"));
    // Declining yields no details: success is a bare Done, and an error is passed on by done.
    co_return contact_handlers::done(table::INTRODUCTION_DECLINE, introductions::decline(*hub, ref_of(*args.id)));
}

Answer Handler<table::GroupConnectArgs>::answer(table::GroupConnectArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(contact_handlers::missing("group"));
    if (!args.who) co_return std::unexpected(contact_handlers::missing("who"));
    auto asked = introductions::ask_in_group(*hub, ref_of(*args.group), ref_of(*args.who), std::move(args.note));
    if (!asked) co_return std::unexpected(Failure::of(asked.error()));
    table::GroupConnectReply reply;
    // True only for Asked::now. Another outcome without an error is also a success, reported to
    // the client as false.
    reply.asked = *asked == introductions::Asked::now;
    co_return contact_handlers::body(table::GROUP_CONNECT, reply);
}

}  // namespace velkarond::control::typed
