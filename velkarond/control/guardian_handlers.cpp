// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/guardian_handlers.hpp"

#include <utility>

#include "velkarond/control/devices.hpp"
#include "velkarond/guardians/accept.hpp"
#include "velkarond/guardians/cautions.hpp"
#include "velkarond/guardians/change.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/decide.hpp"
#include "velkarond/guardians/view.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;
namespace guardians = velkarond::guardians;
using velkaron_interface::typed::reply_body;

namespace guardian_handlers {

// Sorts the two kinds of refusal from guardians::set. A NeedsWords keeps its own text and is
// marked Kind::NeedsWords, so a client can tell it from a plain error. What is left has to be an
// Error: std::get throws on another alternative, so a third one in Refusal needs its own branch
// here first.
Failure refusal(const recovery::Refusal& refusal) {
    if (const auto* words = std::get_if<recovery::NeedsWords>(&refusal)) return Failure(words->text, Failure::Kind::NeedsWords);
    return Failure::of(std::get<Error>(refusal));
}

}  // namespace guardian_handlers

// The hub comes by reference, and a coroutine frame does not copy what a reference names, so
// whoever awaits a handler must keep its Hub alive until the answer is given. Arguments taken by
// value live in the frame.
Answer Handler<table::GuardiansArgs>::answer(table::GuardiansArgs, const Hub& hub) {
    auto shown = guardians::show(*hub);
    if (!shown) co_return std::unexpected(Failure::of(shown.error()));
    co_return reply_body(table::GUARDIANS.name, *shown);
}

// Only the list of guardians gets a default here. Threshold, delay and words go on as they came,
// so guardians::set judges them. Its error is a Refusal and not a plain Error, hence the helper
// above in place of Failure::of.
Answer Handler<table::GuardiansSetArgs>::answer(table::GuardiansSetArgs args, const Hub& hub) {
    std::vector<velkaron_interface::Ref> who;
    // An absent who becomes an empty list and is not refused as a missing argument.
    for (const auto& given : args.who.value_or(std::vector<velkaron_interface::typed::Reference>{})) who.push_back(ref_of(given));
    auto set = guardians::set(*hub, who, args.threshold, args.delay, args.words);
    if (!set) co_return std::unexpected(guardian_handlers::refusal(set.error()));
    co_return reply_body(table::GUARDIANS_SET.name, *set);
}

// The fingerprint goes on as it came, with no check for a missing one here. Success carries no
// data, so the reply is an empty Done.
Answer Handler<table::GuardiansObjectArgs>::answer(table::GuardiansObjectArgs args, const Hub& hub) {
    auto done = guardians::object(*hub, args.fingerprint);
    if (!done) co_return std::unexpected(Failure::of(done.error()));
    co_return reply_body(table::GUARDIANS_OBJECT.name, table::Done{});
}

Answer Handler<table::GuardiansAskArgs>::answer(table::GuardiansAskArgs args, const Hub& hub) {
    // This check must stay ahead of *args.who, since dereferencing an empty optional is undefined.
    // The same holds for the required arguments of the handlers below.
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    auto asked = guardians::ask(*hub, ref_of(*args.who));
    if (!asked) co_return std::unexpected(Failure::of(asked.error()));
    table::NameReply reply;
    reply.name = std::move(*asked);
    co_return reply_body(table::GUARDIANS_ASK.name, reply);
}

// guardians::list gives its value directly, with no error to pass on, so this handler has no
// failure branch.
Answer Handler<table::GuardingArgs>::answer(table::GuardingArgs, const Hub& hub) {
    co_return reply_body(table::GUARDING.name, guardians::list(*hub));
}

Answer Handler<table::GuardingAcceptArgs>::answer(table::GuardingAcceptArgs args, const Hub& hub) {
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    // The awaited calls in this file take the hub handle itself, while the plain ones take *hub.
    auto accepted = co_await guardians::accept_role(hub, ref_of(*args.who));
    if (!accepted) co_return std::unexpected(Failure::of(accepted.error()));
    co_return reply_body(table::GUARDING_ACCEPT.name, *accepted);
}

Answer Handler<table::GuardingNeverArgs>::answer(table::GuardingNeverArgs args, const Hub& hub) {
    // The order of the checks decides the message: a request without both arguments is told of who
    // first.
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    if (!args.fingerprint) co_return std::unexpected(Failure("missing argument fingerprint"));
    auto shown = guardians::never(*hub, ref_of(*args.who), *args.fingerprint);
    if (!shown) co_return std::unexpected(Failure::of(shown.error()));
    co_return reply_body(table::GUARDING_NEVER.name, *shown);
}

Answer Handler<table::GuardingCautionArgs>::answer(table::GuardingCautionArgs args, const Hub& hub) {
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    auto caution = guardians::caution_for(*hub, ref_of(*args.who));
    if (!caution) co_return std::unexpected(Failure::of(caution.error()));
    co_return reply_body(table::GUARDING_CAUTION.name, *caution);
}

Answer Handler<table::GuardingInviteArgs>::answer(table::GuardingInviteArgs args, const Hub& hub) {
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    // `at` is optional and moved on whole, so an absent one reaches invite as absent.
    auto made = co_await guardians::invite(hub, ref_of(*args.who), std::move(args.at));
    if (!made) co_return std::unexpected(Failure::of(made.error()));
    co_return reply_body(table::GUARDING_INVITE.name, *made);
}

Answer Handler<table::GuardingConfirmChangeArgs>::answer(table::GuardingConfirmChangeArgs args, const Hub& hub) {
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    // Silence counts as not understood: a client has to send true itself.
    const bool understood = args.understood.value_or(false);
    // Unlike endorse and confirm, this request may come without a fingerprint; the optional is
    // passed on whole and confirm_change handles both cases.
    auto shown = co_await guardians::confirm_change(hub, ref_of(*args.who), std::move(args.fingerprint), understood);
    if (!shown) co_return std::unexpected(Failure::of(shown.error()));
    co_return reply_body(table::GUARDING_CONFIRM_CHANGE.name, *shown);
}

Answer Handler<table::GuardingEndorseArgs>::answer(table::GuardingEndorseArgs args, const Hub& hub) {
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    if (!args.fingerprint) co_return std::unexpected(Failure("missing argument fingerprint"));
    auto shown = co_await guardians::endorse(hub, ref_of(*args.who), *args.fingerprint, args.understood.value_or(false));
    if (!shown) co_return std::unexpected(Failure::of(shown.error()));
    co_return reply_body(table::GUARDING_ENDORSE.name, *shown);
}

Answer Handler<table::GuardingConfirmArgs>::answer(table::GuardingConfirmArgs args, const Hub& hub) {
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    if (!args.fingerprint) co_return std::unexpected(Failure("missing argument fingerprint"));
    // Takes the same arguments and checks as endorse; only the guardians call and the reply's row
    // differ.
    auto shown = co_await guardians::confirm(hub, ref_of(*args.who), *args.fingerprint, args.understood.value_or(false));
    if (!shown) co_return std::unexpected(Failure::of(shown.error()));
    co_return reply_body(table::GUARDING_CONFIRM.name, *shown);
}

}  // namespace velkarond::control::typed
