// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/recovery_handlers.hpp"

#include <utility>

#include "velkarond/control/devices.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/recovering/finishing.hpp"
#include "velkarond/recovering/requests.hpp"
#include "velkarond/recovering/status.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;
using velkaron_interface::typed::reply_body;

// An identity left out is not an error: it reaches recovering::start as an empty optional. The
// code is moved on as it arrived, with no check here, and a refusal comes back through `started`.
Answer Handler<table::RecoverStartArgs>::answer(table::RecoverStartArgs args, const Hub& hub) {
    std::optional<velkaron_interface::Ref> identity;
    if (args.identity) identity = ref_of(*args.identity);
    auto started = co_await recovering::start(hub, std::move(args.code), std::move(identity));
    if (!started) co_return std::unexpected(Failure::of(started.error()));
    table::RecoverStartReply reply;
    reply.fingerprint = std::move(started->fingerprint);
    reply.identity = started->identity;
    co_return reply_body(table::RECOVER_START.name, reply);
}

// The place in `at` is handed on as it came. Code and fingerprint are both taken from the one
// result of recovering::invite, so the reply's two fields belong together.
Answer Handler<table::RecoverInviteArgs>::answer(table::RecoverInviteArgs args, const Hub& hub) {
    auto made = co_await recovering::invite(hub, std::move(args.at));
    if (!made) co_return std::unexpected(Failure::of(made.error()));
    table::RecoverInviteReply reply;
    reply.code = std::move(made->code);
    reply.fingerprint = std::move(made->fingerprint);
    co_return reply_body(table::RECOVER_INVITE.name, reply);
}

// Has no failure branch: what recovering::cancel yields goes straight into the reply, and the
// handler itself returns no Failure.
Answer Handler<table::RecoverCancelArgs>::answer(table::RecoverCancelArgs, const Hub& hub) {
    table::RecoverCancelReply reply;
    reply.fingerprint = co_await recovering::cancel(hub);
    co_return reply_body(table::RECOVER_CANCEL.name, reply);
}

// recovering::status already yields the record to send, so it is encoded as it stands, with no
// copying field by field.
Answer Handler<table::RecoverArgs>::answer(table::RecoverArgs, const Hub& hub) {
    auto shown = co_await recovering::status(hub);
    if (!shown) co_return std::unexpected(Failure::of(shown.error()));
    co_return reply_body(table::RECOVER.name, *shown);
}

Answer Handler<table::RecoverFinishArgs>::answer(table::RecoverFinishArgs args, const Hub& hub) {
    // An absent without_account counts as false, so finishing without the account takes an
    // explicit true. lost_at gets no default here and is passed on as it came.
    auto finished = co_await recovering::finish(hub, args.without_account.value_or(false), args.lost_at);
    if (!finished) co_return std::unexpected(Failure::of(finished.error()));
    table::RecoverFinishReply reply;
    reply.account = finished->account;
    reply.lost_devices = std::move(finished->lost_devices);
    reply.pair_again = std::move(finished->pair_again);
    reply.words = std::move(finished->words);
    reply.not_heard = std::move(finished->not_heard);
    co_return reply_body(table::RECOVER_FINISH.name, reply);
}

}  // namespace velkarond::control::typed
