// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/host_handlers.hpp"

#include <utility>

#include "velkarond/control/devices.hpp"
#include "velkarond/host/enable.hpp"
#include "velkarond/host/hosting_offer.hpp"
#include "velkarond/host/restore.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;

// The rows are moved into a reply struct because the encoded body is the struct with its `hosts`
// field, not a bare list.
Answer Handler<table::RecoverySheetArgs>::answer(table::RecoverySheetArgs, const Hub& hub) {
    auto rows = host::hosts(*hub);
    if (!rows) co_return std::unexpected(Failure::of(rows.error()));
    table::RecoverySheetReply reply;
    reply.hosts = std::move(*rows);
    co_return velkaron_interface::typed::reply_body(table::RECOVERY_SHEET.name, reply);
}

// All three arguments are required and checked in the order words, at, key, so a request with only
// the words is told that `at` is missing.
Answer Handler<table::RestoreFromHostArgs>::answer(table::RestoreFromHostArgs args, const Hub& hub) {
    if (!args.words) co_return std::unexpected(Failure("missing argument words"));
    if (!args.at) co_return std::unexpected(Failure("missing argument at"));
    if (!args.key) co_return std::unexpected(Failure("missing argument key"));
    // The arguments are moved out, so they must not be read after this line. The optionals still
    // test as set, but what they hold has been given away.
    auto restored = co_await host::restore(hub, std::move(*args.words), std::move(*args.at), std::move(*args.key));
    if (!restored) co_return std::unexpected(Failure::of(restored.error()));
    table::RestoreFromHostReply reply;
    reply.at = std::move(*restored);
    co_return velkaron_interface::typed::reply_body(table::RESTORE_FROM_HOST.name, reply);
}

Answer Handler<table::HostArgs>::answer(table::HostArgs args, const Hub& hub) {
    // Calling value_or on the moved optional takes the list over without a copy; no addresses at
    // all becomes an empty list. That temporary lives until the whole co_await expression ends, so
    // it outlasts the wait.
    auto enabled = co_await host::enable(*hub, std::move(args.addresses).value_or(std::vector<std::string>{}));
    if (!enabled) co_return std::unexpected(Failure::of(enabled.error()));
    co_return velkaron_interface::typed::reply_body(table::HOST_ON.name, *enabled);
}

// Takes no arguments; the reply is whatever state host::disable gives back, encoded under the
// HOST_OFF row.
Answer Handler<table::HostOffArgs>::answer(table::HostOffArgs, const Hub& hub) {
    auto disabled = co_await host::disable(*hub);
    if (!disabled) co_return std::unexpected(Failure::of(disabled.error()));
    co_return velkaron_interface::typed::reply_body(table::HOST_OFF.name, *disabled);
}

Answer Handler<table::HostOfferArgs>::answer(table::HostOfferArgs args, const Hub& hub) {
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    // Absent devices become an empty list, while envelopes and relay_mb are passed on as they
    // came, so hosting::offer can still tell an absent limit from a given one.
    auto offered = hosting::offer(*hub, ref_of(*args.who), args.devices.value_or(std::vector<std::string>{}), args.envelopes,
                                  args.relay_mb);
    if (!offered) co_return std::unexpected(Failure::of(offered.error()));
    co_return velkaron_interface::typed::reply_body(table::HOST_OFFER.name, *offered);
}

Answer Handler<table::HostAcceptArgs>::answer(table::HostAcceptArgs args, const Hub& hub) {
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    auto accepted = hosting::accept(*hub, ref_of(*args.who));
    if (!accepted) co_return std::unexpected(Failure::of(accepted.error()));
    table::HostAcceptReply reply;
    // What accept gives back is the reply's `sees` field, so the accepting person's client learns
    // it in the same answer.
    reply.sees = std::move(*accepted);
    co_return velkaron_interface::typed::reply_body(table::HOST_ACCEPT.name, reply);
}

Answer Handler<table::HostEndArgs>::answer(table::HostEndArgs args, const Hub& hub) {
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    auto ended = hosting::end(*hub, ref_of(*args.who));
    if (!ended) co_return std::unexpected(Failure::of(ended.error()));
    table::HostEndReply reply;
    // The value is passed through as it is: a call that succeeded still reports in `ended` what
    // hosting::end found.
    reply.ended = *ended;
    co_return velkaron_interface::typed::reply_body(table::HOST_END.name, reply);
}

// The row's name is HOSTING_NOW though the arguments are HostingArgs; the reply must be encoded
// under the row, as a client matches on it.
Answer Handler<table::HostingArgs>::answer(table::HostingArgs, const Hub& hub) {
    co_return velkaron_interface::typed::reply_body(table::HOSTING_NOW.name, hosting::list(*hub));
}

}  // namespace velkarond::control::typed
