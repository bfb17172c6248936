/*
 * Answers the requests about files: listing, changing, sharing, past versions, and the space that
 * old versions take. Each handler checks the arguments it needs, passes the work to the onefolder,
 * file_history or cleanup routines, turns their errors into a Failure and encodes the reply. Work
 * that may take long is awaited, while short operations run directly on the hub. Replies with a
 * list go through paged, which cuts a freshly made list on each request, so no listing is kept
 * between two pages.
 */
#include "velkarond/control/files_requests.hpp"

#include "interface/typed/paging.hpp"
#include "encoding/text.hpp"
#include "velkarond/control/storage.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/files/file_history.hpp"
#include "velkarond/files/blocking.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;
namespace paging = velkaron_interface::typed;

namespace files_requests {

Failure missing(std::string_view field) { return Failure("missing argument " + std::string(field)); }

Bytes path_reply(const Request& entry, std::string path) {
    table::PathReply reply;
    reply.path = std::move(path);
    return paging::reply_body(entry.name, reply);
}

// The reply with its one list cut to the page from `after`.
template <class R, class T, class IdOf = paging::NoId>
Bytes paged(const Request& entry, R reply, std::vector<T> R::*list, std::string_view name,
            std::optional<std::uint64_t> after, std::optional<std::uint64_t> limit, IdOf id = {}) {
    std::vector<T> items = std::move(reply.*list);
    // The list is emptied so that item_size measures the rest of the reply alone; page_after needs
    // that figure to know how much room the items have.
    reply.*list = {};
    const std::uint64_t rest = paging::item_size(reply);
    auto end = paging::page_after(entry, name, items, rest, after, limit, id);
    // The error is itself a finished body, so it is returned as the answer instead of as a
    // Failure.
    if (!end) return std::move(end.error());
    // By now the items are cut down to the page; next and more tell the client whether and where
    // to go on.
    reply.*list = std::move(items);
    reply.more = end->more;
    reply.next = end->next;
    return paging::reply_body(entry.name, reply);
}

// The held space a reference names; none for an absent or empty one.
template <class R>
std::expected<std::optional<Id32>, Failure> space_or_all(const Hub& hub, const std::optional<R>& given) {
    // An absent and an empty reference both mean no particular space. One that names no held space
    // is an error, so a mistyped name never widens a request to all spaces.
    if (!given || given->held().empty()) return std::optional<Id32>();
    auto id = space_held_ref(*hub, velkaron_interface::reference(given->held()));
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional<Id32>(*id);
}

}  // namespace files_requests

Answer files(table::FilesArgs args, const Hub& hub) {
    auto listed = onefolder::list(*hub, args.path.value_or(std::string()));
    if (!listed) co_return std::unexpected(Failure::of(listed.error()));
    table::FilesReply reply;
    reply.files = std::move(listed->files);
    reply.path = std::move(listed->path);
    reply.place = std::move(listed->place);
    // Given a value before paged measures the reply; paged then sets the real one.
    reply.more = false;
    co_return files_requests::paged(table::FILES, std::move(reply), &table::FilesReply::files, "files", args.after, args.limit);
}

Answer Handler<table::FilesArgs>::answer(table::FilesArgs args, const Hub& hub) {
    return files(std::move(args), hub);
}

Answer Handler<table::MkdirArgs>::answer(table::MkdirArgs args, const Hub& hub) {
    if (!args.path) co_return std::unexpected(files_requests::missing("path"));
    // Runs to its end without suspending. The reply carries the path that the operation returned,
    // not the one in the request.
    auto made = onefolder::mkdir(*hub, *args.path);
    if (!made) co_return std::unexpected(Failure::of(made.error()));
    co_return files_requests::path_reply(table::MKDIR, std::move(*made));
}

Answer Handler<table::MoveArgs>::answer(table::MoveArgs args, const Hub& hub) {
    if (!args.from) co_return std::unexpected(files_requests::missing("from"));
    if (!args.to) co_return std::unexpected(files_requests::missing("to"));
    // The call is awaited, so it gets the shared hub and takes over the strings instead of
    // referring to the arguments.
    auto moved = co_await onefolder::move_to(hub, std::move(*args.from), std::move(*args.to));
    if (!moved) co_return std::unexpected(Failure::of(moved.error()));
    co_return files_requests::path_reply(table::MOVE, std::move(*moved));
}

Answer Handler<table::RemoveArgs>::answer(table::RemoveArgs args, const Hub& hub) {
    if (!args.path) co_return std::unexpected(files_requests::missing("path"));
    auto removed = onefolder::remove(*hub, *args.path);
    if (!removed) co_return std::unexpected(Failure::of(removed.error()));
    co_return files_requests::path_reply(table::REMOVE, std::move(*removed));
}

Answer Handler<table::CopyArgs>::answer(table::CopyArgs args, const Hub& hub) {
    if (!args.from) co_return std::unexpected(files_requests::missing("from"));
    if (!args.to) co_return std::unexpected(files_requests::missing("to"));
    auto copied = co_await onefolder::copy(hub, std::move(*args.from), std::move(*args.to));
    if (!copied) co_return std::unexpected(Failure::of(copied.error()));
    co_return files_requests::path_reply(table::COPY, std::move(*copied));
}

Answer Handler<table::PutArgs>::answer(table::PutArgs args, const Hub& hub) {
    // Checked one at a time, so when both are absent only from is named.
    if (!args.from) co_return std::unexpected(files_requests::missing("from"));
    if (!args.to) co_return std::unexpected(files_requests::missing("to"));
    auto put = co_await onefolder::put(hub, std::move(*args.from), std::move(*args.to));
    if (!put) co_return std::unexpected(Failure::of(put.error()));
    co_return files_requests::path_reply(table::PUT, std::move(*put));
}

Answer Handler<table::WriteArgs>::answer(table::WriteArgs args, const Hub& hub) {
    if (!args.from) co_return std::unexpected(files_requests::missing("from"));
    if (!args.path) co_return std::unexpected(files_requests::missing("path"));
    auto written = co_await onefolder::write(hub, std::move(*args.from), std::move(*args.path));
    if (!written) co_return std::unexpected(Failure::of(written.error()));
    co_return files_requests::path_reply(table::WRITE, std::move(*written));
}

Answer Handler<table::SaveArgs>::answer(table::SaveArgs args, const Hub& hub) {
    if (!args.path) co_return std::unexpected(files_requests::missing("path"));
    if (!args.to) co_return std::unexpected(files_requests::missing("to"));
    // The version is passed on as it came, absent or not; it is not a required argument here.
    auto saved = co_await onefolder::save(hub, std::move(*args.path), std::move(*args.to), args.version);
    if (!saved) co_return std::unexpected(Failure::of(saved.error()));
    table::SaveReply reply;
    reply.path = std::move(saved->first);
    reply.size = saved->second;
    co_return paging::reply_body(table::SAVE.name, reply);
}

Answer Handler<table::ShareArgs>::answer(table::ShareArgs args, const Hub& hub) {
    std::optional<std::string> who;
    std::optional<std::string> group;
    if (args.who) who = args.who->held();
    if (args.group) group = args.group->held();
    // Nothing is required at this level: who, group and text go on as optional values, and absent
    // paths become an empty list.
    auto shared = co_await onefolder::share(hub, std::move(who), std::move(group), args.paths.value_or(std::vector<std::string>{}),
                                            std::move(args.text));
    if (!shared) co_return std::unexpected(Failure::of(shared.error()));
    table::ShareReply reply;
    reply.message = shared->message;
    reply.path = std::move(shared->path);
    co_return paging::reply_body(table::SHARE.name, reply);
}

Answer Handler<table::HistoryArgs>::answer(table::HistoryArgs args, const Hub& hub) {
    if (!args.path) co_return std::unexpected(files_requests::missing("path"));
    auto listed = file_history::history(*hub, *args.path);
    if (!listed) co_return std::unexpected(Failure::of(listed.error()));
    // history already returns a complete reply, from which paged cuts just the versions.
    co_return files_requests::paged(table::HISTORY, std::move(*listed), &table::HistoryReply::versions, "versions", args.after,
                    args.limit);
}

Answer Handler<table::RestoreArgs>::answer(table::RestoreArgs args, const Hub& hub) {
    // Path and version are handed over unchecked, so a missing one is for file_history::restore to
    // judge.
    auto restored = co_await file_history::restore(hub, std::move(args.path), args.version);
    if (!restored) co_return std::unexpected(Failure::of(restored.error()));
    co_return paging::reply_body(table::RESTORE.name, *restored);
}

Answer Handler<table::DeletedArgs>::answer(table::DeletedArgs args, const Hub& hub) {
    auto listed = file_history::deleted(*hub, args.path.value_or(std::string()), args.hidden.value_or(false));
    if (!listed) co_return std::unexpected(Failure::of(listed.error()));
    // Unlike the other paged lists here, this one is given ById, so its items are identified by
    // their ids when the page is cut.
    co_return files_requests::paged(table::DELETED, std::move(*listed), &table::DeletedReply::files, "files", args.after, args.limit,
                    paging::ById{});
}

Answer Handler<table::UndeleteArgs>::answer(table::UndeleteArgs args, const Hub& hub) {
    auto brought = co_await file_history::undelete(hub, std::move(args.path), std::move(args.id));
    if (!brought) co_return std::unexpected(Failure::of(brought.error()));
    co_return paging::reply_body(table::UNDELETE.name, *brought);
}

Answer Handler<table::KeepOldArgs>::answer(table::KeepOldArgs args, const Hub& hub) {
    if (!args.keep) co_return std::unexpected(files_requests::missing("keep"));
    // Parsed before anything is looked up or changed, so a malformed value leaves the settings
    // alone.
    auto keep = cleanup::Keep::parse(*args.keep);
    if (!keep) co_return std::unexpected(Failure::of(keep.error()));
    // The parsed form is written back as text, and this same text is stored and returned, so the
    // reply can differ in spelling from what was sent.
    const std::string text = keep->text();
    auto space = files_requests::space_or_all(hub, args.space);
    if (!space) co_return std::unexpected(std::move(space.error()));
    {
        // The settings are held only for this block and released before save_config is called.
        auto settings = hub->config();
        if (*space) {
            // Only this space's entry changes, under the hex of its id. Setting the general value
            // in the other branch leaves entries of single spaces in place.
            settings->keep_old_spaces[velkaron_encoding::text::hex(**space)] = text;
        } else {
            settings->keep_old = text;
        }
    }
    if (auto saved = hub->save_config(); !saved) co_return std::unexpected(Failure::of(saved.error()));
    // Reached only once the settings are saved. The cleanup pass is started for later, so the
    // reply does not wait for it.
    hub->housekeeping();
    cleanup::pass_later(hub);
    table::KeepOldReply reply;
    reply.keep = text;
    co_return paging::reply_body(table::KEEP_OLD.name, reply);
}

Answer Handler<table::FreeSpaceArgs>::answer(table::FreeSpaceArgs args, const Hub& hub) {
    table::FreeSpaceReply reply;
    if (args.unnamed.value_or(false)) {
        // The work holds its own share of the hub and a plain flag, so it does not depend on this
        // handler's frame. Without the delete argument it is told not to remove anything; dry_run
        // has no effect on this branch.
        auto work = [hub, remove = args.delete_.value_or(false)] { return cleanup::unnamed(*hub, remove); };
        auto found = co_await onefolder::blocking(*hub, std::move(work));
        if (!found) co_return std::unexpected(Failure::of(found.error()));
        reply.objects = found->objects;
        reply.bytes = found->bytes;
        reply.deleted = found->deleted;
        reply.unsure = std::move(found->unsure);
        co_return paging::reply_body(table::FREE_SPACE.name, reply);
    }
    // Here the default is the other way round: history is freed unless dry_run is given as true,
    // and the delete argument is not looked at.
    auto freed = co_await cleanup::pass_blocking(hub, cleanup::Mode::all_history(), args.dry_run.value_or(false));
    if (!freed) co_return std::unexpected(Failure::of(freed.error()));
    // Read after the pass, so the figures describe what is there once it has finished.
    const auto status = cleanup::shown(*hub);
    reply.objects = freed->objects;
    reply.bytes = freed->bytes;
    reply.left = freed->left;
    // Left unset when the figure is not known, so that a client does not take it for zero.
    if (status.only_here) reply.only_here = *status.only_here;
    reply.unchecked = status.unchecked;
    co_return paging::reply_body(table::FREE_SPACE.name, reply);
}

Answer Handler<table::SpaceUsageArgs>::answer(table::SpaceUsageArgs args, const Hub& hub) {
    auto work = [hub] { return cleanup::usage_of(*hub); };
    // All spaces are measured for every page asked for; after and limit only cut the finished
    // result.
    auto measured = co_await onefolder::blocking(*hub, std::move(work));
    if (!measured) co_return std::unexpected(Failure::of(measured.error()));
    co_return files_requests::paged(table::SPACE_USAGE_NOW, std::move(*measured), &table::SpaceUsageReply::spaces,
                                    "spaces", args.after, args.limit);
}

Answer Handler<table::HistoryEmptyArgs>::answer(table::HistoryEmptyArgs args, const Hub& hub) {
    auto space = files_requests::space_or_all(hub, args.space);
    // A space that cannot be found ends the request here, before any history is freed.
    if (!space) co_return std::unexpected(std::move(space.error()));
    // Leaving the space out, or sending it empty, selects the history of all spaces.
    const auto mode = *space ? cleanup::Mode::space_history(**space) : cleanup::Mode::all_history();
    // The false means no dry run: this request has no trial form, and what it frees is gone when
    // the reply is sent.
    auto freed = co_await cleanup::pass_blocking(hub, mode, false);
    if (!freed) co_return std::unexpected(Failure::of(freed.error()));
    table::HistoryEmptyReply reply;
    reply.bytes = freed->bytes;
    reply.left = freed->left;
    reply.objects = freed->objects;
    co_return paging::reply_body(table::HISTORY_EMPTY.name, reply);
}

}  // namespace velkarond::control::typed
