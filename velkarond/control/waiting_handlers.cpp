// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/waiting_handlers.hpp"

#include <optional>
#include <utility>

#include "velkarond/control/devices.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/recovering/giving_up.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;
using velkaron_interface::typed::reply_body;

Answer Handler<table::RecoverUndoArgs>::answer(table::RecoverUndoArgs args, const Hub& hub) {
    // The argument reader lets `to` be absent, so its presence is checked here, before the next
    // step dereferences and moves it.
    if (!args.to) co_return std::unexpected(Failure("missing argument to"));
    auto undone = co_await recovering::undo_kept(hub, std::move(*args.to));
    // Any error of undo_kept becomes the request's Failure; answered later puts the request's name
    // to it, so none is added here.
    if (!undone) co_return std::unexpected(Failure::of(undone.error()));
    table::RecoverUndoReply reply;
    reply.group = undone->group;
    reply.kept_changes = std::move(undone->kept_changes);
    co_return reply_body(table::RECOVER_UNDO.name, reply);
}

Answer Handler<table::RecoverStopWaitingArgs>::answer(table::RecoverStopWaitingArgs args,
                                                      const Hub& hub) {
    std::optional<velkaron_interface::Ref> who;
    // Without the argument, who stays empty rather than becoming a blank reference, so
    // stop_waiting can tell "nobody named" from a name.
    if (args.who) who = ref_of(*args.who);
    // An absent `all` counts as false. A request with neither argument is not refused here: it
    // reaches stop_waiting as false and no reference.
    auto waiting = co_await recovering::stop_waiting(hub, args.all.value_or(false), std::move(who));
    if (!waiting) co_return std::unexpected(Failure::of(waiting.error()));
    table::RecoverStopWaitingReply reply;
    reply.not_heard = std::move(waiting->not_heard);
    reply.stopped = std::move(waiting->stopped);
    co_return reply_body(table::RECOVER_STOP_WAITING.name, reply);
}

}  // namespace velkarond::control::typed
