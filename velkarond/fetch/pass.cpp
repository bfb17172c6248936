// Planning and running one pass.

#include "velkarond/fetch/pass.hpp"

#include <algorithm>
#include <map>

#include "space/account.hpp"
#include "space/group.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "velkarond/fetch/set.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"

namespace velkarond::fetch {

namespace {

// The nodes of the held space that may name a blob; none: walk it whole.
const NodeSet* nodes_of(BlobNodes& nodes, const core::Id& id, const core::Holder& holder) {
    // The space is dereferenced unchecked, so callers test holder.space first. The call also marks
    // the space as seen for this plan.
    return nodes.of(id, *holder.space, holder.written.generation());
}

// The own files: those shown, then those not shown.
void own_files(daemon::Daemon& hub, bool on_demand, const std::vector<std::string>& pins, BlobNodes& nodes,
               Planned& out) {
    // The core stays held to the end of the function, since space refers into its holders.
    auto core = hub.core();
    const auto files = core->files_id();
    if (!files) return;
    const auto held = core->holders.find(*files);
    if (held == core->holders.end() || !held->second.space) return;
    const auto& space = *held->second.space;
    const auto keep = [&](const std::string& path, const BlobRef&) { return in_pins(path, pins); };
    auto all = wanted(space, current_blobs(space), on_demand, keep, nodes_of(nodes, *files, held->second));
    FetchSet shown, unshown;
    for (auto& f : all) (is_unshown(f.first) ? unshown : shown).files.push_back(std::move(f));
    out.sets.push_back(std::move(shown));
    // The index is taken between the two pushes: with out.sets empty at the start, shown files sit
    // at 0 and this becomes 1. pass() tells the set by that position, so nothing may be put before
    // it later.
    out.not_shown = out.sets.size();
    out.sets.push_back(std::move(unshown));
}

// Each contact's shared folder: its files and its messages' attachments,
// under the folder's path, asked of the contact too. One short hold of the
// core lock a folder.
void contact_folders(daemon::Daemon& hub, const std::vector<onefolder::Shown>& shown, bool on_demand,
                     const std::vector<std::string>& pins, BlobNodes& nodes, Planned& out) {
    const auto keep = [&](const std::string& path, const BlobRef& blob) {
        return in_pins_or_small_image(path, blob, pins);
    };
    for (const auto& folder : shown) {
        // Group folders are skipped here; groups() plans them by source.
        const auto* contact = folder.whose.contact();
        if (!contact) continue;
        auto core = hub.core();
        // The holder is looked up again for each folder because the core was released since the
        // list of folders was made, and the space may be gone.
        const auto held = core->holders.find(folder.space);
        if (held == core->holders.end() || !held->second.space) continue;
        FetchSet set;
        // The owner also decides how a failure counts: pass() only logs one for a set that has an
        // owner.
        set.owner = contact->identity;
        set.files = wanted_of_contact(*held->second.space, folder.path(), on_demand, keep,
                                      nodes_of(nodes, folder.space, held->second));
        out.sets.push_back(std::move(set));
    }
}

// The groups this person joined: one set per source, under the group
// folder's path when the view shows it.
void groups(daemon::Daemon& hub, const std::map<sched::Key32, std::string>& group_folders, bool on_demand,
            const std::vector<std::string>& pins, BlobNodes& nodes, Planned& out) {
    // Unlike the contact folders, all groups are planned under a single hold of the core, as the
    // loop walks its holders directly.
    auto core = hub.core();
    std::optional<sched::Key32> own;
    if (core->identity) own = core->identity->log.id();
    const auto contacts = core->contacts();
    const auto member = [&](const sched::Key32& person) {
        return velkaron_space::account::connects(contacts, person);
    };
    const auto pinned = [&](const std::string& path) { return in_pins(path, pins); };
    for (const auto& [id, holder] : core->holders) {
        if (!holder.space) continue;
        const auto& space = *holder.space;
        if (!space.kind().is(velkaron_space::numbers::space_kind::GROUP) || !own || !velkaron_space::group::joined(space, *own)) continue;
        const auto named = group_folders.find(id);
        // Pins are matched against paths, so a group the view doesn't show still needs one: a
        // group named Choir gets "Groups/Choir".
        const std::string folder =
            named != group_folders.end() ? named->second : "Groups/" + velkaron_space::group::name(space);
        // Entries without a source gather under the empty key, which sorts first, so the set
        // without an owner comes before those asked of a person.
        std::map<std::optional<sched::Key32>, FetchSet> by_source;
        for (auto& entry : wanted_of_group(space, folder, own, member, on_demand, pinned, nodes_of(nodes, id, holder))) {
            auto& set = by_source[entry.source];
            set.owner = entry.source;
            set.files.emplace_back(std::move(entry.path), std::move(entry.blob));
        }
        for (auto& [_, set] : by_source) out.sets.push_back(std::move(set));
    }
}

}  // namespace

Planned plan(daemon::Daemon& hub, BlobNodes* kept) {
    // Without kept sets from the caller, a temporary one serves this plan alone and every space is
    // scanned from its start.
    BlobNodes fresh;
    BlobNodes& nodes = kept ? *kept : fresh;
    bool on_demand = false;
    std::vector<std::string> pins;
    {
        // The settings are copied in a block of their own, so the config is released before the
        // core is taken.
        auto config = hub.config();
        on_demand = config->retention == "on-demand";
        pins = config->pins;
    }
    Planned out;
    own_files(hub, on_demand, pins, nodes, out);
    const auto shown = onefolder::relationships(hub);
    std::map<sched::Key32, std::string> group_folders;
    for (const auto& folder : shown) {
        if (folder.whose.group()) group_folders.emplace(folder.space, folder.path());
    }
    contact_folders(hub, shown, on_demand, pins, nodes, out);
    groups(hub, group_folders, on_demand, pins, nodes, out);
    // This has to follow all three planners. Run before groups(), it would drop the kept sets of
    // group spaces not yet asked for in this plan, and they would be scanned again from the start.
    nodes.forget_unseen();
    drop_repeats(out.sets);
    return out;
}

// The completed record, the planning time and the nodes are borrowed, so they must outlive the
// awaited pass.
asio::awaitable<std::expected<void, Error>> pass(std::shared_ptr<daemon::Daemon> hub, Completed& completed,
                                                 std::chrono::steady_clock::duration* planning, bool only_new,
                                                 BlobNodes* nodes) {
    const auto began = std::chrono::steady_clock::now();
    auto planned = plan(*hub, nodes);
    if (planning) *planning = std::chrono::steady_clock::now() - began;
    std::uint64_t files_pending = 0;
    for (const auto& set : planned.sets) {
        files_pending += static_cast<std::uint64_t>(
            std::ranges::count_if(set.files, [&](const File& f) { return !completed.contains(f.second.id); }));
    }
    // The figures are taken before finished files are removed and before the sets are moved away.
    // With 10 files planned and 7 completed, 3 are pending while the wanted bytes still cover all
    // 10.
    const auto wanted_bytes = bytes_wanted(planned.sets);
    const auto pending_bytes = bytes_of(planned.sets, completed);
    hub->progress.update([&](Figures& f) {
        f.bytes_wanted = wanted_bytes;
        f.files_pending = files_pending;
        f.bytes_pending = pending_bytes;
    });
    if (only_new) {
        for (auto& set : planned.sets) {
            // Files go but their set stays, even when empty, so that not_shown still points at the
            // right one.
            std::erase_if(set.files, [&](const File& f) { return completed.contains(f.second.id); });
        }
    }
    std::optional<Error> kept;
    for (std::size_t i = 0; i < planned.sets.size(); ++i) {
        auto& set = planned.sets[i];
        // The owner is copied out first because the set is moved into the fetch on the next line,
        // and it is needed to sort out a failure.
        const auto owner = set.owner;
        // Sets are fetched one after another in planned order, and a failure in one doesn't keep
        // the later ones from being tried.
        auto fetched = co_await fetch_set(hub, std::move(set), completed);
        if (fetched) continue;
        if (owner) {
            log().debug("{}'s files: {}", hex8(*owner), fetched.error().message());
        } else if (planned.not_shown == i) {
            log().debug("what is not shown: {}", fetched.error().message());
        } else {
            // Only failures of sets without an owner, other than the one not shown, fail the pass.
            // If several do, the last one is returned.
            kept = std::move(fetched.error());
        }
    }
    // On failure last_error is left as it was and the error goes to the caller; only a pass that
    // gets past here clears it.
    if (kept) co_return std::unexpected(std::move(*kept));
    hub->progress.update([](Figures& f) { f.last_error.reset(); });
    co_return std::expected<void, Error>{};
}

std::vector<sched::Key32> online_keys(daemon::Daemon& hub) {
    std::vector<sched::Key32> keys;
    if (!hub.sessions) return keys;
    for (const auto& s : hub.sessions->own_sessions()) keys.push_back(s->peer_key());
    // Sorting makes the list independent of the order of the sessions, so two lists with the same
    // keys compare equal. Repeated keys are kept.
    std::ranges::sort(keys);
    return keys;
}

}  // namespace velkarond::fetch
