// File history: versions read back from a node's creates and content sets,
// deleted items from its folder's children, and the writes that bring an
// older content or a deleted item back.

#include "velkarond/files/file_history.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "space/numbers.hpp"

#include "blob/convergent.hpp"
#include "contact/text.hpp"
#include "interface/reference.hpp"
#include "velkarond/files/blocking.hpp"
#include "velkarond/files/committing.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::file_history {

namespace files = velkaron_space::files;
namespace table = velkaron_interface::table;
using velkaron_space::entry::SpaceOp;
using velkaron_space::entry::SpaceOpBody;

namespace file_history_parts {

// A device missing from the map is shown by its short key, so the result still tells devices
// apart.
std::string device_name(const std::map<Id32, std::string>& names, const Id32& device) {
    const auto found = names.find(device);
    return found != names.end() ? found->second : velkaron_space::account::short_key(device);
}

std::optional<files::Content> content_of(const std::optional<velkaron_encoding::value::Value>& value) {
    if (!value) return std::nullopt;
    return files::Content::from_value(*value);
}

// The entry that deleted the node, when the node records one and it is held.
const velkaron_space::entry::SpaceEntry* deleting(const core::Holder& holder, const velkaron_space::state::Node& node) {
    if (!node.deleted_by) return nullptr;
    const auto* at = std::get_if<velkaron_space::state::OpAt>(&*node.deleted_by);
    // A deletion recorded in another form than `OpAt` names no entry here. The caller gets null,
    // as for a node with no `deleted_by`, and must then do without time and author.
    if (!at) return nullptr;
    return holder.space->entry(at->entry);
}

std::string folder_shown(const std::string& folder_path) {
    return folder_path.empty() ? std::string("your files") : folder_path;
}

}  // namespace file_history_parts

using namespace file_history_parts;

// Walks the node's history in order and keeps creates and sets of field 1. A create, a set of
// field 2 and a set of field 1 thus give two versions. The position in the result is the version
// number less one, so `history` and `version_of` agree on numbers only while both read this same
// list.
std::vector<Written> versions(const core::Holder& holder, const NodeId& node) {
    const files::Files view(*holder.space);
    std::vector<Written> out;
    for (const auto& item : view.history(node)) {
        std::optional<files::Content> content;
        if (item.op.number() == velkaron_space::numbers::op::CREATE) {
            // A create carries its first field values as a record under 4. Key 1 in that record is
            // the same field the set branch below accepts, so both branches read the content of
            // the node.
            const auto record = item.op.record();
            const auto* fields = record.get(4);
            if (fields && fields->as_record()) {
                if (const auto* v = fields->as_record()->get(1)) content = files::Content::from_value(*v);
            }
        } else if (const auto* set = item.op.get_if<SpaceOpBody::Set>()) {
            if (set->field != 1) continue;
            content = content_of(set->value);
        } else {
            continue;
        }
        // Kept even when `content` is empty, since dropping the item would shift the numbers of
        // later versions. `version_of` refuses such a version instead.
        out.push_back(Written{item.time, std::move(content), item.entry, item.author, item.device});
    }
    return out;
}

Result<Written> version_of(const core::Holder& holder, const NodeId& node, std::uint64_t number,
                           std::string_view path) {
    auto all = versions(holder, node);
    // With three versions, number 3 reads index 2 and number 4 is refused. Zero is turned away
    // before the unsigned subtraction could wrap.
    if (number == 0 || number - 1 >= all.size()) {
        const std::string p(path);
        return std::unexpected(Error(p + " has versions 1 to " + std::to_string(all.size()) + "; see `velkaron history " +
                                     p + "`"));
    }
    auto chosen = std::move(all[number - 1]);
    // Callers may dereference `content` of a returned version without a test; `restore` does so.
    if (!chosen.content) {
        return std::unexpected(Error("version " + std::to_string(number) + " of " + std::string(path) + " has no content"));
    }
    return chosen;
}

Result<onefolder::At> in_space(Hub& hub, std::string_view path) {
    auto at = onefolder::resolve(hub, path);
    if (!at) return at;
    if (at->place.category()) return std::unexpected(Error(std::string(path) + " lists shared folders; it has no history"));
    return at;
}

// The order of the tests decides the name: own identity first, then contacts, then the group's
// members. A refused contact does not end the search, so the name the member has in the group can
// still be used.
std::string group_name_of(const std::optional<Id32>& own, std::span<const velkaron_space::account::ContactRecord> contacts,
                          std::span<const velkaron_space::group::Member> members, const Id32& identity) {
    if (own && *own == identity) return "You";
    for (const auto& c : contacts) {
        if (c.identity == identity && !c.refused) return c.display_name;
    }
    for (const auto& m : members) {
        if (m.identity == identity && m.name) return *m.name;
    }
    return "Someone";
}

std::string person(const core::Core& core, const core::Holder& holder, const onefolder::At& at, const Id32& identity) {
    const auto contacts = core.contacts();
    // Only a group's folder goes through `group_name_of`, which can answer "You" or "Someone".
    // Elsewhere the contact's name is used whether or not it is refused, and an unknown identity
    // falls back to its short key.
    if (const auto* s = at.place.shared(); s && s->whose.group()) {
        std::optional<Id32> own;
        if (core.identity) own = core.identity->log.id();
        return group_name_of(own, contacts, velkaron_space::group::members(*holder.space), identity);
    }
    for (const auto& c : contacts) {
        if (c.identity == identity) return c.display_name;
    }
    return velkaron_space::account::short_key(identity);
}

Result<table::HistoryReply> history(Hub& hub, std::string_view path) {
    auto at = onefolder::resolve(hub, path);
    if (!at) return std::unexpected(at.error());
    if (at->place.category()) return std::unexpected(Error(std::string(path) + " lists shared folders; it has no history"));
    table::HistoryReply reply;
    reply.path = std::string(path);
    reply.more = false;
    std::shared_ptr<velkaron_blob::store::FsStore> store;
    if (hub.net) store = hub.net->objects;
    auto core = hub.core();
    const auto names = core->device_names();
    std::optional<Id32> own;
    if (core->identity) own = core->identity->log.id();
    auto holder = onefolder::open(*core, at->space);
    if (!holder) return std::unexpected(holder.error());
    std::set<Id32> present;
    // The entries that hold the file's present content. Concurrent sets can leave several, and
    // then more than one version is marked current.
    for (const auto& v : files::Files(*(*holder)->space).content(at->node)) present.insert(v.entry);
    std::uint64_t number = 0;
    for (const auto& w : versions(**holder, at->node)) {
        table::Version v;
        v.version = ++number;
        v.time = w.time;
        // Stays true for a version without content or with content that is no blob, as neither
        // depends on the object store.
        v.here = true;
        if (w.content) {
            v.size = w.content->size();
            if (const auto* blob = w.content->as_blob()) {
                // Only the root object is looked up, not the chunks, so listing many versions
                // stays cheap. No open store, or a failed lookup, shows the version as not here;
                // the listing itself does not fail.
                auto has = store ? store->has(blob->root) : std::expected<bool, velkaron_blob::error::IoError>(false);
                v.here = has && *has;
            }
        }
        v.current = present.contains(w.entry);
        v.device = device_name(names, w.device);
        // `by` is left unset for the user's own versions, where the device already says enough.
        // Without an identity on this device every author is named.
        if (!own || w.author != *own) v.by = person(*core, **holder, *at, w.author);
        reply.versions.push_back(std::move(v));
    }
    return reply;
}

// Looks at direct children only: an item deleted inside a subfolder is found by asking for that
// subfolder. The ids are returned in the order of the state's children; `deleted` sorts its own
// reply.
std::vector<NodeId> deleted_in(const core::Holder& holder, const onefolder::At& at) {
    const auto kinds = files::Kinds::of_space(holder.space->kind());
    std::vector<NodeId> out;
    for (const auto* n : holder.space->state().children(at.node)) {
        if (!n->deleted) continue;
        if (n->kind.is(kinds.folder) || n->kind.is(kinds.file) || n->kind.is(kinds.link)) out.push_back(n->id);
    }
    return out;
}

Result<table::DeletedReply> deleted(Hub& hub, std::string_view path, bool hidden) {
    auto at = onefolder::folder(hub, path);
    if (!at) return std::unexpected(at.error());
    table::DeletedReply reply;
    reply.path = std::string(path);
    reply.more = false;
    auto core = hub.core();
    const auto names = core->device_names();
    std::optional<Id32> own;
    if (core->identity) own = core->identity->log.id();
    auto holder = onefolder::open(*core, at->space);
    if (!holder) return std::unexpected(holder.error());
    const auto& state = (*holder)->space->state();
    const auto kinds = files::Kinds::of_space((*holder)->space->kind());
    const files::Files view(*(*holder)->space);
    for (const auto& id : deleted_in(**holder, *at)) {
        const auto* node = state.node(id);
        if (!node) continue;
        // Names starting with a dot are left out unless `hidden` is set. The empty test must come
        // first, because `front` on an empty string is undefined.
        if (!hidden && !node->name.empty() && node->name.front() == '.') continue;
        table::DeletedFile f;
        f.id = id;
        f.name = node->name;
        f.folder = node->kind.is(kinds.folder);
        if (node->kind.is(kinds.file)) {
            if (const auto stat = view.stat(id)) f.size = stat->size;
        }
        // When no deleting entry is found the item is still listed, but without a time, which
        // places it after the dated ones in the sort below.
        if (const auto* entry = deleting(**holder, *node)) {
            f.time = entry->time();
            const bool mine = own && entry->author() == *own;
            f.mine = mine;
            // One's own deletion is told by the device that signed it, anyone else's by the
            // person.
            f.by = mine ? device_name(names, entry->signer()) : person(*core, **holder, *at, entry->author());
        }
        reply.files.push_back(std::move(f));
    }
    // Newest first, undated items last, ties by name and then id. Times 30, none and 50 come out
    // as 50, 30, none. The first test must precede the reading of the times: after it both are set
    // or both are absent, so dereferencing `b.time` is defined.
    std::ranges::stable_sort(reply.files, [](const table::DeletedFile& a, const table::DeletedFile& b) {
        if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
        if (a.time && *a.time != *b.time) return *a.time > *b.time;
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    return reply;
}

// Works in three steps: walk the blob's entries to learn its chunk ids, fetch those the store
// lacks, then ask the store again. The count comes from that second look rather than from the
// replies, so a chunk that was not delivered or not accepted is counted. An error is kept for a
// store or fetch that fails; mere absence is a number above zero.
Result<std::uint64_t> held_or_fetched(const std::shared_ptr<Hub>& hub, const velkaron_blob::reference::BlobRef& blob,
                                      const onefolder::Source& whose) {
    if (!hub->net || !hub->net->objects) return std::unexpected(Error("the object store is not open"));
    auto& store = *hub->net->objects;
    auto fetch = onefolder::fetcher_for(hub, whose);
    std::vector<velkaron_blob::ObjectId> chunks;
    {
        velkaron_blob::reader::BlobReader reader(store, *fetch, blob);
        auto walked = reader.for_each_entry([&](const velkaron_blob::ObjectId& id, velkaron_blob::reader::EntryKind k,
                                                std::uint64_t) {
            if (k == velkaron_blob::reader::EntryKind::Chunk) chunks.push_back(id);
        });
        // Without a complete walk the number of chunks is unknown, so 1 stands for "something is
        // missing". `restore` only tests for more than zero, and the figure is not an exact count
        // in this case.
        if (!walked) return 1;
    }
    const auto missing_of = [&](std::span<const velkaron_blob::ObjectId> ids) -> Result<std::vector<velkaron_blob::ObjectId>> {
        std::vector<velkaron_blob::ObjectId> out;
        for (const auto& id : ids) {
            auto has = store.has(id);
            if (!has) return std::unexpected(Error(has.error().message()));
            if (!*has) out.push_back(id);
        }
        return out;
    };
    auto missing = missing_of(chunks);
    if (!missing) return std::unexpected(missing.error());
    if (missing->empty()) return 0;
    // A blob can hold the same chunk several times. `std::unique` drops only neighbouring equals,
    // hence the sort, and each missing id is then requested and counted once.
    std::ranges::sort(*missing);
    missing->erase(std::unique(missing->begin(), missing->end()), missing->end());
    // Asks for at most 256 ids at a time: 600 missing chunks go out as 256, 256 and 88.
    for (std::size_t at = 0; at < missing->size(); at += 256) {
        const auto batch = std::span(*missing).subspan(at, std::min<std::size_t>(256, missing->size() - at));
        auto got = fetch->fetch(batch);
        if (!got) return std::unexpected(Error(got.error().message()));
        for (const auto& [id, bytes] : *got) {
            // `put_hashed` is handed the id along with the bytes, so the hash is compared here
            // first. Bytes that do not match are skipped, and their chunk shows up as missing in
            // the count below.
            if (velkaron_blob::object_id(bytes) != id) continue;
            if (auto put = store.put_hashed(id, bytes); !put) return std::unexpected(Error(put.error().message()));
        }
    }
    auto left = missing_of(*missing);
    if (!left) return std::unexpected(left.error());
    return left->size();
}

asio::awaitable<Result<void>> flush_mount(std::shared_ptr<Hub> hub) {
    // The hub is captured by value so that it outlives the flush on the blocking pool, whatever
    // becomes of the caller.
    auto flush = [hub]() -> Result<void> {
        hub->flush_mount();
        return {};
    };
    co_return co_await onefolder::blocking(*hub, std::move(flush));
}

asio::awaitable<Result<table::RestoreReply>> restore(std::shared_ptr<Hub> hub, std::optional<std::string> path,
                                                     std::optional<std::uint64_t> number) {
    if (!path) co_return std::unexpected(Error("missing argument path"));
    if (!number) co_return std::unexpected(Error("missing --version"));
    // Comes before the path is resolved, so that the node and its version numbers are read from
    // the state after the flush.
    if (auto flushed = co_await flush_mount(hub); !flushed) co_return std::unexpected(flushed.error());
    auto at = in_space(*hub, *path);
    if (!at) co_return std::unexpected(at.error());
    if (at->kind != onefolder::kind::FILE) co_return std::unexpected(Error(*path + " is not a file"));
    // Declared outside the block so that the version is moved out while `core` and `holder` are
    // dropped at its end, before the coroutine suspends.
    std::optional<Written> chosen;
    {
        auto core = hub->core();
        auto holder = onefolder::open(*core, at->space);
        if (!holder) co_return std::unexpected(holder.error());
        auto w = version_of(**holder, at->node, *number, *path);
        if (!w) co_return std::unexpected(w.error());
        chosen = std::move(*w);
    }
    // Held from the first fetched object until the entry naming it is written.
    auto naming = std::make_shared<cleanup::Naming>();
    // Content that is no blob lies whole in the entry itself: nothing is fetched, and `naming`
    // stays without a hold.
    if (const auto* blob = chosen->content->as_blob()) {
        auto ref = velkaron_blob::reference::from_space(*blob);
        if (!ref) co_return std::unexpected(Error(std::string(ref.error().message())));
        // `naming` is filled on the blocking pool, since taking the hold may wait for a pass. The
        // coroutine shares the pointer, so the hold lasts beyond the lambda, over the write below,
        // and ends on every return. Chunks found present are covered as well as fetched ones,
        // because the lookup runs under the hold.
        auto fetch = [hub, r = *ref, whose = onefolder::Source::of(at->place), naming] {
            *naming = cleanup::naming();
            return held_or_fetched(hub, r, whose);
        };
        auto missing = co_await onefolder::blocking(*hub, std::move(fetch));
        if (!missing) co_return std::unexpected(missing.error());
        if (*missing > 0) {
            co_return std::unexpected(Error("version " + std::to_string(*number) + " of " + *path +
                                            " is no longer kept: this device freed it, and no device online now has "
                                            "all of it"));
        }
    }
    // An older version comes back as a new content set, and the log is not rewound. Restoring
    // version 2 of 5 adds a version 6 with the content of version 2, and versions 3 to 5 remain
    // listed.
    auto written = hub->write_and_push(at->space, {files::set_content(at->node, *chosen->content)});
    if (!written) co_return std::unexpected(written.error());
    table::RestoreReply reply;
    reply.path = *path;
    reply.version = *number;
    co_return reply;
}

// Finds the deleted item by its folder and the name it had, narrowed by the id when one is given,
// and goes on only if exactly one candidate is left. The restore is then written, and the folder
// is read again to learn under which name the item is shown.
asio::awaitable<Result<table::UndeleteReply>> undelete(std::shared_ptr<Hub> hub, std::optional<std::string> path,
                                                       std::optional<velkaron_interface::typed::Reference> id) {
    if (!path) co_return std::unexpected(Error("missing argument path"));
    if (auto flushed = co_await flush_mount(hub); !flushed) co_return std::unexpected(flushed.error());
    auto split = onefolder::split_last(*path);
    if (!split) co_return std::unexpected(split.error());
    const auto& [folder_path, name] = *split;
    auto at = onefolder::folder(*hub, folder_path);
    if (!at) co_return std::unexpected(at.error());
    const std::string hint = "`velkaron deleted " + folder_path + "`";
    NodeId chosen{};
    {
        auto core = hub->core();
        auto holder = onefolder::open(*core, at->space);
        if (!holder) co_return std::unexpected(holder.error());
        const auto& state = (*holder)->space->state();
        std::vector<NodeId> candidates;
        // Several items of one name can have been deleted in the same folder over time, so matches
        // are collected and not cut off at the first.
        for (const auto& n : deleted_in(**holder, *at)) {
            const auto* node = state.node(n);
            if (node && node->name == name) candidates.push_back(n);
        }
        if (id) {
            const auto r = velkaron_interface::reference(id->held());
            std::string text;
            bool exact = true;
            // Raw bytes and the hex form must match the whole id. Text that arrived as a name is
            // taken as the start of one: "3fa" keeps each candidate whose hex id begins with 3fa.
            if (const auto* bytes = std::get_if<velkaron_interface::Ref::Id>(&r.form())) {
                text = velkaron_interface::hex(bytes->bytes);
            } else if (const auto* hex = std::get_if<velkaron_interface::Ref::Hex>(&r.form())) {
                text = hex->text;
            } else {
                text = std::get<velkaron_interface::Ref::Name>(r.form()).text;
                exact = false;
            }
            // Lowered so that ids typed in capitals are matched too.
            text = velkaron_contact::text::ascii_lower(text);
            // An empty prefix would match every candidate, and a lone deleted item would come back
            // without having been identified.
            if (text.empty()) co_return std::unexpected(Error("name the id to bring back"));
            std::erase_if(candidates, [&](const NodeId& n) {
                const auto h = velkaron_interface::hex(n);
                return exact ? h != text : !h.starts_with(text);
            });
        }
        if (candidates.empty()) {
            if (id) {
                co_return std::unexpected(Error("no deleted " + name + " in " + folder_shown(folder_path) +
                                                " has that id; see " + hint));
            }
            co_return std::unexpected(Error("nothing named " + name + " was deleted in " + folder_shown(folder_path) +
                                            "; see " + hint));
        }
        if (candidates.size() > 1) {
            co_return std::unexpected(Error(std::to_string(candidates.size()) + " deleted items in " +
                                            folder_shown(folder_path) + " were named " + name +
                                            ": say which by its id, as " + hint + " gives it"));
        }
        // The id is copied out, so nothing taken from `holder` is used after this scope.
        chosen = candidates.front();
    }
    auto written = hub->write_and_push(at->space, {SpaceOp::restore(chosen)});
    if (!written) co_return std::unexpected(written.error());
    // The name asked for is the fallback if the listing below does not show the item, for instance
    // because its entry is marked as a conflict.
    std::string shown = name;
    {
        auto core = hub->core();
        auto holder = onefolder::open(*core, at->space);
        if (!holder) co_return std::unexpected(holder.error());
        for (const auto& e : onefolder::view_of(*core, **holder).list(at->node)) {
            if (e.id == chosen && !e.conflict) {
                shown = e.name;
                break;
            }
        }
    }
    table::UndeleteReply reply;
    reply.id = chosen;
    // An empty folder path is the top of the view, where a joined path would begin with a stray
    // slash. "Docs" and "a.txt" give "Docs/a.txt".
    reply.path = folder_path.empty() ? shown : folder_path + "/" + shown;
    co_return reply;
}

}  // namespace velkarond::file_history
