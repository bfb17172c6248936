// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/host_handlers.hpp"

#include <utility>

#include "velkarond/host/enable.hpp"
#include "velkarond/host/restore.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;

Answer Handler<table::RecoverySheetArgs>::answer(table::RecoverySheetArgs, const Hub& hub) {
    auto rows = host::hosts(*hub);
    if (!rows) co_return std::unexpected(Failure::of(rows.error()));
    table::RecoverySheetReply reply;
    reply.hosts = std::move(*rows);
    co_return velkaron_interface::typed::reply_body(table::RECOVERY_SHEET.name, reply);
}

Answer Handler<table::RestoreFromHostArgs>::answer(table::RestoreFromHostArgs args, const Hub& hub) {
    if (!args.words) co_return std::unexpected(Failure("missing argument words"));
    if (!args.at) co_return std::unexpected(Failure("missing argument at"));
    if (!args.key) co_return std::unexpected(Failure("missing argument key"));
    auto restored = co_await host::restore(hub, std::move(*args.words), std::move(*args.at), std::move(*args.key));
    if (!restored) co_return std::unexpected(Failure::of(restored.error()));
    table::RestoreFromHostReply reply;
    reply.at = std::move(*restored);
    co_return velkaron_interface::typed::reply_body(table::RESTORE_FROM_HOST.name, reply);
}

Answer Handler<table::HostArgs>::answer(table::HostArgs args, const Hub& hub) {
    auto enabled = co_await host::enable(*hub, std::move(args.addresses).value_or(std::vector<std::string>{}));
    if (!enabled) co_return std::unexpected(Failure::of(enabled.error()));
    co_return velkaron_interface::typed::reply_body(table::HOST_ON.name, *enabled);
}

Answer Handler<table::HostOffArgs>::answer(table::HostOffArgs, const Hub& hub) {
    auto disabled = co_await host::disable(*hub);
    if (!disabled) co_return std::unexpected(Failure::of(disabled.error()));
    co_return velkaron_interface::typed::reply_body(table::HOST_OFF.name, *disabled);
}

}  // namespace velkarond::control::typed
