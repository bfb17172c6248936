/*
 * Answers the status, setup, device, conflict, pin, retention and debug-tree requests. A handler
 * first refuses a request that lacks an argument it needs, then calls one control operation on the
 * hub, and turns the result into reply bytes or a Failure. Replies with long lists go through
 * one_list or paged_lists, which cut them to a page by `after` and `limit`; the others are encoded
 * whole by body. No handler here awaits anything, so each runs through without suspending once
 * started, and no paging state is kept between requests.
 */
#include "velkarond/control/session_handlers.hpp"

#include <tuple>

#include "interface/request.hpp"
#include "interface/typed/paging.hpp"
#include "velkarond/control/debug_tree.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/control/paged.hpp"
#include "velkarond/control/setup_steps.hpp"
#include "velkarond/control/status.hpp"
#include "velkarond/control/storage.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;
namespace paging = velkaron_interface::typed;

namespace {

Failure missing(std::string_view field) { return Failure("missing argument " + std::string(field)); }

// Encodes a reply that is not paged. The entry supplies the request name, so it has to be the
// entry of the request being answered.
template <class R>
Bytes body(const Request& entry, const R& reply) {
    return velkaron_interface::typed::reply_body(entry.name, reply);
}

using velkarond::control::paged::Listed;
using velkarond::control::paged::one_list;
using velkarond::control::paged::paged_lists;

// The order of the lists below is part of the paging: they are numbered as one sequence, and
// `after` points into it. With 3 devices and 2 left_behind entries, the peers start at the sixth
// item. Reordering the lists would make a position handed out with one page mean another item on
// the next.
Bytes paged_status(table::StatusReply reply, std::optional<std::uint64_t> after,
                   std::optional<std::uint64_t> limit) {
    using R = table::StatusReply;
    return paged_lists(table::STATUS, std::move(reply), after, limit,
                       Listed<R, table::Device>{&R::devices, "devices"},
                       Listed<R, std::string>{&R::left_behind, "left_behind"},
                       Listed<R, std::string>{&R::peers, "peers"},
                       Listed<R, table::SpaceShown>{&R::spaces, "spaces"},
                       Listed<R, std::string>{&R::always_on, "always_on"});
}

}  // namespace

// The full reply is built anew for each page and then cut, so a client that reads several pages
// gets each from the state at the time of its request.
Answer Handler<table::StatusArgs>::answer(table::StatusArgs args, const Hub& hub) {
    co_return paged_status(status_reply(*hub), args.after, args.limit);
}

Answer Handler<table::ReloadArgs>::answer(table::ReloadArgs, const Hub& hub) {
    auto done = reload(*hub);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return body(table::RELOAD, table::Done{});
}

Answer Handler<table::SetupBeginArgs>::answer(table::SetupBeginArgs, const Hub& hub) {
    auto begun = setup_begin(*hub);
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    // The words leave in this message only; the record wipes itself.
    co_return body(table::SETUP_BEGIN, *begun);
}

Answer Handler<table::SetupFinishArgs>::answer(table::SetupFinishArgs args, const Hub& hub) {
    auto finished = setup_finish(*hub, args);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    co_return body(table::SETUP_FINISH, *finished);
}

Answer Handler<table::DevicesArgs>::answer(table::DevicesArgs args, const Hub& hub) {
    table::DevicesReply reply;
    reply.devices = device_list(*hub);
    // Given a definite value before one_list measures the reply without its list; one_list then
    // overwrites it with the page's own answer.
    reply.more = false;
    co_return one_list(table::DEVICES, std::move(reply), &table::DevicesReply::devices, "devices", args.after,
                       args.limit);
}

Answer Handler<table::DeviceRenameArgs>::answer(table::DeviceRenameArgs args, const Hub& hub) {
    // Checked in this order, so a request with neither argument is told about the device first.
    if (!args.device) co_return std::unexpected(missing("device"));
    if (!args.name) co_return std::unexpected(missing("name"));
    auto renamed = rename_device(*hub, ref_of(*args.device), *args.name);
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    table::DeviceRenameReply reply;
    reply.key = renamed->key;
    // Key and name come from the result of the rename, not from the request, so the client sees
    // what rename_device reports.
    reply.name = std::move(renamed->name);
    co_return body(table::DEVICE_RENAME, reply);
}

Answer Handler<table::ConflictsArgs>::answer(table::ConflictsArgs args, const Hub& hub) {
    auto listed = conflict_list(*hub);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    table::ConflictsReply reply;
    reply.conflicts = std::move(*listed);
    reply.more = false;
    co_return one_list(table::CONFLICTS, std::move(reply), &table::ConflictsReply::conflicts, "conflicts",
                       args.after, args.limit);
}

namespace {

// The shared body of pin and unpin, which differ only in `on` and in the entry the reply is
// encoded under. The reply carries the path and the on_demand state that pin returned, not the
// path as typed. It is a plain function, and its expected value becomes the handler's answer as it
// is.
std::expected<Bytes, Failure> pinned(const Request& entry, const Hub& hub, const std::optional<std::string>& path,
                                     bool on) {
    if (!path) return std::unexpected(missing("path"));
    auto done = pin(*hub, *path, on);
    if (!done) return std::unexpected(std::move(done.error()));
    table::PinReply reply;
    reply.path = std::move(done->path);
    reply.on_demand = done->on_demand;
    return body(entry, reply);
}

}  // namespace

Answer Handler<table::PinArgs>::answer(table::PinArgs args, const Hub& hub) {
    co_return pinned(table::PIN, hub, args.path, true);
}

Answer Handler<table::UnpinArgs>::answer(table::UnpinArgs args, const Hub& hub) {
    co_return pinned(table::UNPIN, hub, args.path, false);
}

Answer Handler<table::RetentionArgs>::answer(table::RetentionArgs args, const Hub& hub) {
    if (!args.mode) co_return std::unexpected(missing("mode"));
    auto done = set_retention(*hub, *args.mode);
    if (!done) co_return std::unexpected(std::move(done.error()));
    table::RetentionReply reply;
    // Moved out only now, since set_retention above still needed the mode. The reply echoes it as
    // the client gave it.
    reply.retention = std::move(*args.mode);
    co_return body(table::RETENTION, reply);
}

Answer Handler<table::DebugTreeArgs>::answer(table::DebugTreeArgs args, const Hub& hub) {
    auto tree = debug_tree(*hub);
    if (!tree) co_return std::unexpected(std::move(tree.error()));
    // The three lists are one sequence; this build keeps them empty.
    using R = table::DebugTreeReply;
    // As with the status lists, this order fixes what `after` points to: all items first, then
    // stuck, then unshown.
    co_return paged_lists(table::DEBUG_TREE, std::move(*tree), args.after, args.limit,
                          Listed<R, table::TreeItem>{&R::items, "items"},
                          Listed<R, table::StuckItem>{&R::stuck, "stuck"},
                          Listed<R, table::UnshownNode>{&R::unshown, "unshown"});
}

}  // namespace velkarond::control::typed
