/*
 * Carries out storage requests against the hub: taking up a new identity, changing saved settings,
 * and resolving spaces and conflicts. Settings are changed under a short hold on the config and
 * saved once that hold has ended. The conflict functions build on each other: require_files finds
 * the space, shown_conflicts selects the nodes, node_path names them, and conflict_list joins the
 * results. Functions that take a Holder or State read it in place, so their caller must keep the
 * core locked.
 */
#include "velkarond/control/storage.hpp"

#include <algorithm>
#include <map>

#include "space/account.hpp"
#include "space/files.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"

namespace velkarond::control {

namespace table = velkaron_interface::table;
namespace files = velkaron_space::files;
using velkaron_interface::Ref;

namespace {

// Bounds the climb in node_path, which would not end if parent links ever formed a loop.
constexpr std::size_t PATH_NAMES = 10'000;

Failure of_error(const Error& e) { return Failure::of(e); }

}  // namespace

std::expected<void, Failure> reload(daemon::Daemon& hub) {
    {
        auto core = hub.core();
        // The check and the load happen under one hold of the core, so of two callers at once only
        // the first loads. When loading fails, the core stays as it was.
        if (core->identity) return {};
        auto loaded = core::Core::load(hub.paths, hub.keys);
        if (!loaded) return std::unexpected(of_error(loaded.error()));
        *core = std::move(*loaded);
    }
    // The identity is copied out under a second hold, so that the endpoint and the sessions are
    // told after the core is released.
    std::optional<velkaron_link::directory::LocalIdentity> presented;
    velkaron_space::space::IdentityRef own;
    {
        auto core = hub.core();
        if (!core->identity)
            return std::unexpected(Failure("no identity was found in " + hub.paths.data_dir.string()));
        own = core->identity->log.state();
        presented = velkaron_link::directory::LocalIdentity{hub.keys->signing, core->identity->log.id()};
    }
    hub.endpoint.set_identity(std::move(presented));
    // With sessions running, identity_changed passes on the news; without them the directory is
    // given the identity's state directly.
    if (hub.sessions) {
        hub.identity_changed();
    } else {
        hub.directory->update(own, {});
    }
    auto read = config::Config::load(hub.paths.config());
    if (!read) return std::unexpected(of_error(read.error()));
    {
        auto settings = hub.config();
        // this_run belongs to the running daemon, so it is carried over before the freshly read
        // settings replace the whole object.
        read->this_run = settings->this_run;
        *settings = std::move(*read);
    }
    hub.bump();
    hub.housekeeping();
    return {};
}

std::expected<void, Failure> set_retention(daemon::Daemon& hub, std::string_view mode) {
    if (mode != "full" && mode != "on-demand")
        return std::unexpected(Failure("retention is `full` or `on-demand`"));
    // The hold on the settings ends with this statement, before save_config runs.
    hub.config()->retention = std::string(mode);
    if (auto saved = hub.save_config(); !saved) return std::unexpected(of_error(saved.error()));
    hub.bump();
    hub.housekeeping();
    return {};
}

// Slashes are stripped at both ends only: "/photos/2024//" becomes "photos/2024", and "/" becomes
// the empty path.
std::expected<Pinned, Failure> pin(daemon::Daemon& hub, std::string_view path, bool on) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    Pinned out{std::string(path), false};
    {
        auto settings = hub.config();
        // Removing the path first serves both directions: pinning twice leaves one entry, now last
        // in the list, and unpinning a path that is not pinned changes nothing.
        std::erase(settings->pins, out.path);
        if (on) settings->pins.push_back(out.path);
    }
    if (auto saved = hub.save_config(); !saved) return std::unexpected(of_error(saved.error()));
    hub.bump();
    out.on_demand = hub.config()->retention == "on-demand";
    return out;
}

std::expected<Id32, Failure> space_held_ref(daemon::Daemon& hub, const Ref& ref) {
    std::string prefix;
    if (const auto* name = std::get_if<Ref::Name>(&ref.form())) {
        prefix = ascii_lower(trim(name->text));
    } else {
        prefix = ref.text();
    }
    std::vector<Id32> found;
    {
        auto core = hub.core();
        for (const auto& [id, holder] : core->holders) {
            if (velkaron_interface::hex(id).starts_with(prefix)) found.push_back(id);
            // Two matches already prove the reference ambiguous, so the search stops there.
            if (found.size() > 1) break;
        }
    }
    // An empty prefix fits every id, so it is refused even when just one space is held.
    if (found.size() == 1 && !prefix.empty()) return found.front();
    if (found.empty()) return std::unexpected(Failure("no space held here has the id " + prefix));
    return std::unexpected(
        Failure("more than one space held here starts with " + prefix + ": give more of its id"));
}

// Answers from the core's files id alone. The lock is released on return, so a caller that needs
// the space must look it up again, as conflict_list does.
std::expected<Id32, Failure> require_files(daemon::Daemon& hub) {
    auto core = hub.core();
    if (!core->identity) return std::unexpected(Failure(std::string(belongs_to_nobody)));
    auto id = core->files_id();
    if (!id) return std::unexpected(Failure(std::string(files_not_here)));
    return *id;
}

// Climbs from the node to the root and then joins the names in reverse: b.txt, a, docs becomes
// "docs/a/b.txt". An unknown node ends the climb, leaving the names gathered so far, or an empty
// path if it was the first.
std::string node_path(const velkaron_space::state::State& state, const NodeId& node) {
    static constexpr NodeId ROOT{};
    std::vector<const std::string*> names;
    NodeId at = node;
    while (at != ROOT && names.size() < PATH_NAMES) {
        const auto* found = state.node(at);
        if (!found) break;
        // Pointers into the state avoid copying names; they hold only while the state is
        // unchanged.
        names.push_back(&found->name);
        at = found->parent;
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        // Only the first name goes without a slash. The second test keeps the separator even when
        // that first name is empty.
        if (!out.empty() || it != names.rbegin()) out += '/';
        out += **it;
    }
    return out;
}

std::vector<NodeId> shown_conflicts(const core::Holder& holder) {
    if (!holder.space) return {};
    const auto& state = holder.space->state();
    const files::Files view(*holder.space);
    std::vector<NodeId> out;
    for (const NodeId& node : state.conflicts()) {
        if (!view.belongs(node)) continue;
        if (state.is_visible(node)) {
            out.push_back(node);
        } else if (auto stat = view.stat(node); stat && stat->delete_conflict) {
            out.push_back(node);
        }
    }
    return out;
}

std::expected<std::vector<table::Conflict>, Failure> conflict_list(daemon::Daemon& hub) {
    auto id = require_files(hub);
    if (!id) return std::unexpected(std::move(id.error()));
    // This hold lasts to the end, because holder, state and view all refer to data inside the
    // core.
    auto core = hub.core();
    const auto names = core->device_names();
    auto held = core->holders.find(*id);
    // The space may have gone between the two holds of the lock.
    if (held == core->holders.end()) return std::unexpected(Failure(std::string(files_not_here)));
    const core::Holder& holder = held->second;
    if (!holder.space) return std::unexpected(Failure("files space not open"));
    const auto name_of = [&](const Id32& device) {
        auto it = names.find(device);
        return it != names.end() ? it->second : velkaron_space::account::short_key(device);
    };
    // The view is given the same naming function as the rows, so device names agree between
    // versions and copies.
    const auto view = files::Files::with_device_names(*holder.space, name_of);
    const auto& state = holder.space->state();
    std::vector<table::Conflict> out;
    for (const NodeId& node : shown_conflicts(holder)) {
        table::Conflict c;
        c.path = node_path(state, node);
        for (const files::Version& v : view.content(node)) {
            table::Version row;
            row.device = name_of(v.device);
            // A version without content leaves its size unset, which differs from a size of 0.
            if (v.content) row.size = v.content->size();
            row.time = v.time;
            c.versions.push_back(std::move(row));
        }
        const auto slash = c.path.rfind('/');
        // "docs/a.txt" has the parent "docs"; "a.txt" has no slash, so its parent is the empty
        // path.
        const std::string parent = slash == std::string::npos ? std::string() : c.path.substr(0, slash);
        // A parent that cannot be listed leaves copies empty, and the conflict is still reported.
        if (auto listed = view.list_path(parent)) {
            for (const files::DirEntry& item : *listed) {
                // The listing can hold other entries, so only those with this node's id that are
                // marked as conflicts count as copies.
                if (item.id != node || !item.conflict) continue;
                c.copies.push_back(parent.empty() ? item.name : parent + "/" + item.name);
            }
        }
        auto stat = view.stat(node);
        c.delete_conflict = stat && stat->delete_conflict;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace velkarond::control
