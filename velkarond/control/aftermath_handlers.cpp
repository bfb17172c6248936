// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/aftermath_handlers.hpp"

#include <utility>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/recovering/tending.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;
using velkaron_interface::typed::reply_body;

// Hands on the shared pointer itself, where the two handlers below pass a plain reference to the
// daemon. The time goes through unchecked, and the reply carries the lost devices that set_lost_at
// returns.
Answer Handler<table::RecoverLostAtArgs>::answer(table::RecoverLostAtArgs args, const Hub& hub) {
    auto lost = recovering::set_lost_at(hub, args.lost_at);
    if (!lost) co_return std::unexpected(Failure::of(lost.error()));
    table::LostDevicesReply reply;
    reply.lost_devices = std::move(*lost);
    co_return reply_body(table::RECOVER_LOST_AT.name, reply);
}

Answer Handler<table::KeepWorkArgs>::answer(table::KeepWorkArgs args, const Hub& hub) {
    // The argument is optional in the request's type, so it must be tested before it is
    // dereferenced below. up_to is passed on as it came.
    if (!args.name) co_return std::unexpected(Failure("missing argument name"));
    auto kept = recovering::keep_work(*hub, *args.name, args.up_to);
    if (!kept) co_return std::unexpected(Failure::of(kept.error()));
    table::KeepWorkReply reply;
    reply.kept = kept->kept;
    // The list is moved out because kept is not used again after this line.
    reply.set_aside = std::move(kept->set_aside);
    co_return reply_body(table::KEEP_WORK.name, reply);
}

Answer Handler<table::RecoverKeptSeenArgs>::answer(table::RecoverKeptSeenArgs args, const Hub& hub) {
    // A request without the argument is treated like one with an empty list, not refused. What
    // kept_seen returns becomes the reply's list.
    auto left = recovering::kept_seen(*hub, args.to.value_or(std::vector<Bytes>{}));
    if (!left) co_return std::unexpected(Failure::of(left.error()));
    table::KeptChangesReply reply;
    reply.kept_changes = std::move(*left);
    co_return reply_body(table::RECOVER_KEPT_SEEN.name, reply);
}

}  // namespace velkarond::control::typed
