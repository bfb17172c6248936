// Emptying over the budget: the oldest current, unpinned objects of the
// files space go once a device that keeps everything has returned them with
// matching bytes in this very pass.

#include <algorithm>
#include <map>

#include "blob/convergent.hpp"
#include "platform/timer.hpp"
#include "velkarond/copies/checks.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/blob_request.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/net/sync_service_state.hpp"

namespace velkarond::cleanup {

namespace cleanup_emptying {

// Ids asked for, and held back, at a time. The budget is looked at again between chunks, so a plan
// of 40 objects is asked for as 16, 16 and 8, and the removals may pass the excess by up to the
// rest of one chunk.
constexpr std::size_t CHUNK = 16;

// Writes the three emptying figures and leaves `at` and `bytes` as the regular part set them. The
// mutex is the one `Cleaner::seen` takes, so a reader gets all three from the same write.
void set_only_here(Cleaner& cleaner, std::uint64_t files, std::uint64_t bytes, bool unchecked) {
    std::lock_guard g(cleaner.figures_mutex);
    if (!cleaner.last) cleaner.last = Figures{};
    cleaner.last->only_here_files = files;
    cleaner.last->only_here_bytes = bytes;
    cleaner.last->unchecked = unchecked;
}

// The ids of the chunk the device returned with bytes that give the id.
IdSet confirmed_by(daemon::Daemon& hub, const Ask& ask, const daemon::SessionRef& session,
                   std::vector<Id32> ids) {
    // Copied before `ids` is moved into the request below; afterwards there would be nothing left
    // to compare the answer with.
    IdSet asked(ids.begin(), ids.end());
    IdSet out;
    const auto patience = hub.sync ? hub.sync->timing.patience_floor() : net::Timing{}.patience_floor();
    auto request = ask(session, std::move(ids));
    std::expected<std::expected<velkaron_sync::blob::BlobReply, Error>, velkaron_platform::timer::TimedOut> reply =
        std::unexpected(velkaron_platform::timer::TimedOut{});
    try {
        reply = hub.runtime.block_on(velkaron_platform::timer::timeout(patience, std::move(request)));
    } catch (...) {
        // An exception from the request confirms nothing, the same as a time-out: doubt leaves the
        // objects in the store.
        return out;
    }
    // A time-out or a failure counts as this device not holding them.
    if (!reply || !*reply) return out;
    for (const auto& item : (**reply).items) {
        // An item without bytes, or one that was not asked for, proves nothing. For the rest the
        // id is computed again from the returned bytes, so a device's word alone does not free an
        // object.
        if (!item.bytes || !asked.contains(item.id)) continue;
        if (velkaron_blob::object_id(*item.bytes) == item.id) out.insert(item.id);
    }
    return out;
}

}  // namespace cleanup_emptying

// Joins the holders of the copy plan with the open sessions, by the link key. A holder without a
// session is left out, and with no plan or no sessions the list is empty, which `empty_phase`
// reports as unchecked.
std::vector<daemon::SessionRef> keeping_sessions(daemon::Daemon& hub) {
    std::vector<daemon::SessionRef> out;
    const auto copy_plan = copies::plan(hub);
    if (!copy_plan || !hub.sessions) return out;
    std::map<Id32, daemon::SessionRef> by_link;
    for (auto& s : hub.sessions->own_sessions()) by_link.emplace(s->peer_key(), s);
    for (const auto& [device, link] : copy_plan->holders) {
        if (auto found = by_link.find(link); found != by_link.end()) out.push_back(found->second);
    }
    return out;
}

// Needs `hub.cleaner` and `hub.net->objects` to be set, which `pass_locks` has checked for the
// caller. It waits for other devices through `block_on`, so it belongs on a blocking thread, where
// `pass_blocking` puts it.
Emptied empty_phase(daemon::Daemon& hub, const Plan& plan, std::span<const BlobRef> files, bool dry_run,
                    std::span<const daemon::SessionRef> keepers) {
    Emptied out;
    Cleaner& cleaner = *hub.cleaner;
    if (plan.empty.empty()) {
        // Clears what an earlier pass reported; otherwise the status would go on showing files
        // that no longer hold up the budget.
        cleanup_emptying::set_only_here(cleaner, 0, 0, false);
        return out;
    }
    ObjectStore& store = *hub.net->objects;
    const Ask ask = cleaner.ask ? cleaner.ask : Ask([](daemon::SessionRef s, std::vector<velkaron_sync::blob::Id> ids) {
        return net::blob_request(std::move(s), std::move(ids));
    });
    const bool unchecked = keepers.empty();
    IdSet unconfirmed;
    std::size_t at = 0;
    if (!keepers.empty()) {
        // Goes on until enough bytes went or the plan is used up. With an excess of 100 and chunks
        // that free 60 and 50 bytes, it stops at 110 and leaves the later chunks alone.
        while (at < plan.empty.size() && out.bytes < plan.excess) {
            const std::size_t end = std::min(plan.empty.size(), at + cleanup_emptying::CHUNK);
            const std::span<const Sized> chunk(plan.empty.data() + at, end - at);
            at = end;
            std::vector<Id32> ids;
            for (const auto& c : chunk) ids.push_back(c.id);
            // The ids are in `held_back` from before the first question until the removals of the
            // chunk are done. A dry run removes nothing and so does not enter them.
            if (!dry_run) hub.net->held_back->add(ids);
            IdSet confirmed;
            for (const auto& session : keepers) {
                std::vector<Id32> wanted;
                // One confirming device is enough, so the next one is asked just for the ids still
                // open, and the round ends early when none are.
                for (const auto& id : ids) {
                    if (!confirmed.contains(id)) wanted.push_back(id);
                }
                if (wanted.empty()) break;
                for (const auto& id : cleanup_emptying::confirmed_by(hub, ask, session, std::move(wanted))) {
                    confirmed.insert(id);
                }
            }
            for (const auto& c : chunk) {
                if (!confirmed.contains(c.id)) {
                    unconfirmed.insert(c.id);
                    continue;
                }
                if (!dry_run) {
                    auto removed = store.remove(c.id);
                    // A failed removal, or one that found nothing, adds no bytes, so the loop
                    // reaches further into the plan to make up for it. The object was confirmed,
                    // so it does not count as being only here.
                    if (!removed || !*removed) continue;
                }
                // A dry run gets here as well, after asking the devices in earnest, so its figures
                // rest on the same confirmations.
                ++out.objects;
                out.bytes += c.size;
            }
            if (!dry_run) hub.net->held_back->remove(ids);
        }
        // Others made up the excess, so the unconfirmed objects no longer stand in the way and no
        // warning is due. If they are not cleared here, the whole plan has been tried.
        if (out.bytes >= plan.excess) unconfirmed.clear();
    }

    std::uint64_t files_here = 0;
    std::uint64_t bytes_here = 0;
    if (!unconfirmed.empty()) {
        for (const auto& ref : files) {
            IdSet objects;
            // A file whose objects cannot be walked is passed over, so the count can be too low. A
            // file counts once, however many of its objects are unconfirmed.
            if (!held_objects(store, ref, objects)) continue;
            if (std::ranges::any_of(objects, [&](const Id32& id) { return unconfirmed.contains(id); })) ++files_here;
        }
        for (const auto& c : plan.empty) {
            if (unconfirmed.contains(c.id)) bytes_here += c.size;
        }
        log().warn("over its budget: {} files ({} bytes) are not on a device that keeps everything yet, so they stay",
                   files_here, bytes_here);
    } else if (unchecked) {
        log().info("over its budget, and no device that keeps everything is reachable");
    }
    // With no keeper nothing was asked, so both counts are 0 and `unchecked` tells that apart from
    // a budget that was met.
    cleanup_emptying::set_only_here(cleaner, files_here, bytes_here, unchecked);
    return out;
}

}  // namespace velkarond::cleanup
