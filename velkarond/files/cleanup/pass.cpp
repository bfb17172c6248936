// One clean-up pass: what is current, which old versions the retention still
// keeps, what to free now; then the emptying phase.

#include <algorithm>

#include "velkarond/fetch/wanted.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/files/committing.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::cleanup {

namespace cleanup_pass {

// Values taken out of the core, so the pass can go on with them after `gather` has let go of it.
struct Gathered {
    std::vector<BlobRef> pinned;
    std::vector<BlobRef> files;
    std::vector<SpaceBlobs> spaces;
};

// `pinned` and `files` stay empty when there is no files space, or it is not held or has no state
// yet. `spaces` is filled in either case, so old versions are still judged.
Gathered gather(daemon::Daemon& hub, const std::vector<std::string>& pins) {
    Gathered out;
    auto core = hub.core();
    if (auto files = core->files_id()) {
        auto held = core->holders.find(*files);
        if (held != core->holders.end() && held->second.space) {
            const auto& space = *held->second.space;
            for (auto& file : fetch::current_blobs(space)) {
                if (fetch::in_pins(file.first, pins)) out.pinned.push_back(std::move(file.second));
            }
            out.files = fetch::current_refs(space);
        }
    }
    out.spaces = space_blobs(*core);
    return out;
}

// Sets the figures of a non-dry regular part.
void set_regular(Cleaner& cleaner, std::uint64_t now, std::uint64_t left) {
    std::lock_guard g(cleaner.figures_mutex);
    if (!cleaner.last) cleaner.last = Figures{};
    // Touches the two regular figures; the ones on files that are only here stay until
    // `empty_phase` writes them later in the same pass.
    cleaner.last->at = now;
    cleaner.last->bytes = left;
}

}  // namespace cleanup_pass

// Lets go of the naming and committing locks early but keeps `clean_mutex`, so another pass still
// has to wait. The flag and the state of the lock are checked first, so a second call does
// nothing.
void PassLocks::judged() {
    if (naming) NAMING.unlock();
    naming = false;
    if (committing) committing.unlock();
}

// Both `pass_emptying` and `unnamed` take their locks here, in the order cleaning, committing,
// naming; braces evaluate from left to right, so the order is fixed. Code that takes more than one
// of them must keep to it or risk a deadlock. The checks come first because the locks live in the
// cleaner.
std::expected<std::unique_ptr<PassLocks>, Error> pass_locks(daemon::Daemon& hub) {
    if (!hub.cleaner) return std::unexpected(Error("the clean-up is not ready"));
    if (!hub.net || !hub.net->objects) return std::unexpected(Error("the object store is not open"));
    auto out = std::unique_ptr<PassLocks>(new PassLocks{*hub.cleaner, *hub.net->objects,
                                                        std::unique_lock(hub.cleaner->clean_mutex),
                                                        std::unique_lock(::velkarond::fs::commit::COMMITTING)});
    NAMING.lock();
    // Set once the lock is really held, as `judged` unlocks on the strength of this flag.
    out->naming = true;
    return out;
}

// Judges and frees old versions under all three locks, then drops two of them and empties over the
// budget. An error on the way returns at once; objects removed before it stay removed, and the
// next pass plans anew.
std::expected<Freed, Error> pass_emptying(daemon::Daemon& hub, Mode mode, bool dry_run) {
    auto locks = pass_locks(hub);
    if (!locks) return std::unexpected(locks.error());
    Cleaner& cleaner = (*locks)->cleaner;
    ObjectStore& store = (*locks)->store;

    // A copy, so one state of the settings holds for the whole judging even if they are changed
    // meanwhile.
    std::optional<config::Config> settings = *hub.config();
    const bool on_demand_mode = settings->retention == "on-demand";
    auto gathered = cleanup_pass::gather(hub, settings->pins);

    Freed out;
    Plan planned;
    // With no spaces nothing is judged and the plan stays empty, so an empty view of the entries
    // cannot make objects look unused.
    if (!gathered.spaces.empty()) {
        const auto live = all_live(gathered.spaces);
        std::set<Id32> live_roots;
        for (const auto& ref : live) live_roots.insert(ref.id);
        const std::uint64_t now = core::now_ms();

        std::map<Id32, BlobRef> history;
        // A root can stand in the history of several spaces, so the rule of each one is collected.
        // It is kept while one of them keeps it: at ten days old, rules of 0 and 30 days keep it.
        std::map<Id32, std::vector<Keep>> keeps;
        for (const auto& s : gathered.spaces) {
            const Keep keep = settings->keep_for(s.space);
            for (const auto& [root, ref] : s.history) {
                history.emplace(root, ref);
                keeps[root].push_back(keep);
            }
        }
        std::set<Id32> history_roots;
        for (const auto& [root, ref] : history) history_roots.insert(root);
        // Roots for which the retention is not asked at all. A root that is still live is passed
        // over below, even when it is forced.
        std::set<Id32> forced;
        if (mode.kind == Kind::AllHistory) {
            forced = history_roots;
        } else if (mode.kind == Kind::SpaceHistory) {
            for (const auto& s : gathered.spaces) {
                if (s.space != mode.space) continue;
                for (const auto& [root, ref] : s.history) forced.insert(root);
            }
        }

        std::vector<BlobRef> kept;
        std::vector<BlobRef> dropped;
        {
            std::lock_guard g(cleaner.ledger_mutex);
            // Has to come before `kept`, which keeps roots the ledger does not know. A root new to
            // the history is entered with `now` here, so a rule of 0 days drops it in this same
            // pass, while 30 days start to count.
            if (cleaner.ledger.update(live_roots, history_roots, now)) cleaner.ledger.save(cleaner.path);
            for (const auto& [root, ref] : history) {
                if (live_roots.contains(root)) continue;
                const bool keep = !forced.contains(root) &&
                                  std::ranges::any_of(keeps[root], [&](const Keep& k) {
                                      return cleaner.ledger.kept(root, now, k);
                                  });
                (keep ? kept : dropped).push_back(ref);
            }
        }

        std::optional<OnDemand> on_demand;
        // Without on-demand mode the plan gets no budget and no pins.
        if (on_demand_mode) on_demand = OnDemand{gathered.pinned, settings->on_demand_budget, gathered.files};
        auto made = plan(store, live, kept, dropped, on_demand, now, cleaner.min_age);
        if (!made) return std::unexpected(made.error());
        planned = std::move(*made);
        // Guards the unsigned subtraction, which would wrap to a huge figure if more is freed than
        // the old versions take.
        out.left = planned.old_bytes > planned.free_bytes ? planned.old_bytes - planned.free_bytes : 0;

        if (dry_run) {
            // A dry run gives the figures of the plan and leaves the status figures of the regular
            // part as they were.
            out.objects = planned.free.size();
            out.bytes = planned.free_bytes;
        } else {
            for (const auto& item : planned.free) {
                auto removed = store.remove(item.id);
                if (!removed) return std::unexpected(Error(removed.error().message()));
                // An object that was already gone is no error, but it does not count as freed.
                if (*removed) {
                    ++out.objects;
                    out.bytes += item.size;
                }
            }
            std::vector<Id32> gone;
            // Dropped roots that are no longer in the store go into `freed`.
            // `cleanup_unnamed::gather` uses that to pass over their references, which would
            // otherwise count as missing indexes and bar a deletion. A root still present is not
            // entered.
            for (const auto& ref : dropped) {
                auto has = store.has(ref.id);
                if (!has) return std::unexpected(Error(has.error().message()));
                if (!*has) gone.push_back(ref.id);
            }
            {
                std::lock_guard g(cleaner.ledger_mutex);
                const std::size_t before = cleaner.ledger.freed.size();
                cleaner.ledger.freed.insert(gone.begin(), gone.end());
                // Nothing is erased in between, so a changed size is enough to show that something
                // was added.
                if (cleaner.ledger.freed.size() != before) cleaner.ledger.save(cleaner.path);
            }
            if (out.objects > 0) {
                log().info("freed {} objects ({} bytes) of deleted files and old versions", out.objects, out.bytes);
            }
            cleanup_pass::set_regular(cleaner, now, out.left);
        }
    }

    // End of the judging. The emptying waits for answers from other devices, and with the naming
    // and committing locks still held, file commits would wait along with it.
    settings.reset();
    (*locks)->judged();

    // The sessions are looked up just when there is something to empty.
    const auto keepers = planned.empty.empty() ? std::vector<daemon::SessionRef>{} : keeping_sessions(hub);
    const Emptied emptied = empty_phase(hub, planned, gathered.files, dry_run, keepers);
    // `left` is not touched: it counts bytes of old versions, while the emptying takes current
    // objects.
    out.objects += emptied.objects;
    out.bytes += emptied.bytes;
    return out;
}

std::expected<Freed, Error> pass(daemon::Daemon& hub, Mode mode, bool dry_run) {
    return pass_emptying(hub, mode, dry_run);
}

// The pass waits on mutexes, the disk and other devices, so it runs on a blocking thread and not
// on the one that resumes this coroutine. The work holds its own reference to the hub, which keeps
// the daemon alive until the pass ends.
asio::awaitable<std::expected<Freed, Error>> pass_blocking(std::shared_ptr<daemon::Daemon> hub, Mode mode,
                                                           bool dry_run) {
    auto work = [hub, mode, dry_run] { return pass(*hub, mode, dry_run); };
    auto task = hub->runtime.spawn_blocking(std::move(work));
    auto done = co_await std::move(task);
    // This is a task that did not finish; an error of the pass itself is inside the result and is
    // handed on as it is.
    if (!done) co_return std::unexpected(Error("the clean-up pass stopped: " + done.error().message));
    co_return std::move(*done);
}

// Returns at once. The caller does not learn the outcome, so a failure goes to the log.
void pass_later(const std::shared_ptr<daemon::Daemon>& hub) {
    auto later = [hub]() -> asio::awaitable<void> {
        auto freed = co_await pass_blocking(hub, Mode::regular(), false);
        if (!freed) log().warn("freeing old versions: {}", freed.error().message());
    };
    hub->runtime.spawn(std::move(later));
}

}  // namespace velkarond::cleanup
