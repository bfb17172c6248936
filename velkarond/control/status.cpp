/*
 * Fills a StatusReply in numbered steps, copying what is needed out of one lock's block before the
 * next lock is taken. The settings are copied first, and later steps mostly read that copy.
 * Pairing passes through two stages: pair_status reduces the session side and the pairing service
 * to one PairStatus, and pairing_shown turns that into the optional row. The conflict count is
 * taken while the core is held, because shown_conflicts reads the holder in place. A missing
 * identity, space or session table leads to an omitted field or a default, not to an error.
 */
#include "velkarond/control/status.hpp"

#include <algorithm>

#include "interface/reference.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/control/status_sources.hpp"
#include "velkarond/control/storage.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/pair/pair.hpp"
#include "velkarond/peers/placement.hpp"
#include "velkarond/store/settings.hpp"

namespace velkarond::control {

namespace table = velkaron_interface::table;

namespace {

// Joins several lambdas into one callable for std::visit. The visit compiles only if each
// alternative of the variant is accepted, so a new pairing state needs its own lambda in
// pairing_shown.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Describes one held space. The holder is read by reference, so the caller keeps the core locked
// during the call.
table::SpaceShown space_shown(const Id32& id, const core::Holder& holder, const std::optional<Id32>& account,
                              const std::optional<Id32>& files) {
    table::SpaceShown out;
    out.id = velkaron_interface::short_id(id);
    out.entries = holder.ids.size();
    out.valid = 0;
    out.set_aside = 0;
    // Without an opened space there is nothing to judge validity by, so the row gives the number
    // of ids held and leaves the other counts at zero.
    if (!holder.space) {
        out.kind = "arriving";
        return out;
    }
    // Comparing an id with an empty optional is false, so a device with no account or files space
    // yet shows the space as "other".
    out.kind = id == account ? "account" : id == files ? "files" : "other";
    const std::uint64_t valid = holder.space->validity().valid.size();
    const std::uint64_t taken = holder.space->sealed_count();
    out.valid = valid;
    // The counts are unsigned, so the subtraction is guarded: 12 sealed and 10 valid gives 2 set
    // aside, while 10 sealed and 12 valid gives 0 instead of wrapping round to a huge number.
    out.set_aside = taken > valid ? taken - valid : 0;
    return out;
}

}  // namespace

std::optional<table::Pairing> pairing_shown(const PairStatus& status) {
    return std::visit(
        overloaded{
            [](const PairIdle&) -> std::optional<table::Pairing> { return std::nullopt; },
            [](const PairDone&) -> std::optional<table::Pairing> { return std::nullopt; },
            [](const PairShowing& s) -> std::optional<table::Pairing> {
                table::Pairing p;
                p.state = "showing";
                p.code = s.code;
                return p;
            },
            [](const PairJoining& j) -> std::optional<table::Pairing> {
                table::Pairing p;
                p.state = "joining";
                p.admin = j.admin;
                // Any power other than 1 or 2, such as the default 0, leaves the field unset.
                if (j.power == 1) p.power = "device";
                if (j.power == 2) p.power = "admin";
                return p;
            },
            [](const PairFailed& f) -> std::optional<table::Pairing> {
                table::Pairing p;
                p.state = "failed";
                p.error = f.message;
                return p;
            },
        },
        status);
}

// The session side is asked first: a pairing under way or completed there hides whatever the
// pairing service still holds. The service's state counts only when the sessions have neither to
// report.
PairStatus pair_status(daemon::Daemon& hub) {
    if (hub.sessions) {
        // held lives only inside this if, so it is gone before the pairing service's mutex is
        // taken below.
        auto held = hub.sessions->pairing();
        if (const auto* under_way = std::get_if<daemon::PairingUnderWay>(&*held))
            return PairJoining{under_way->name, under_way->flag ? 2u : 1u};
        if (std::holds_alternative<daemon::PairJoined>(*held)) return PairDone{};
    }
    // A code being shown, or the last showing's failure, is the pairing service's own.
    pair::Shown mine;
    {
        auto& pairing = pair::pairing_of(hub);
        std::lock_guard g(pairing.mutex);
        // The state is copied under the mutex and examined after its release.
        mine = pairing.state;
    }
    if (const auto* s = std::get_if<pair::Showing>(&mine)) return PairShowing{s->code};
    if (const auto* f = std::get_if<pair::Failed>(&mine)) return PairFailed{f->message};
    return PairIdle{};
}

std::vector<std::string> without_repeats(std::vector<std::string> names) {
    // std::unique compares neighbours only, so the order is kept: a, a, b, a becomes a, b, a.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

table::StatusReply status_reply(daemon::Daemon& hub, std::chrono::steady_clock::time_point now) {
    table::StatusReply reply;
    // 1. The settings, copied whole.
    const config::Config cfg = *hub.config();
    reply.name = cfg.name;
    reply.listen = cfg.listen;
    reply.retention = cfg.retention;
    reply.peers = cfg.peers;
    reply.left_behind = sources::left_behind(hub);
    reply.moved_from = cfg.this_run.moved_from;
    // 2. Identity, files space, spaces and conflicts.
    reply.files_ready = false;
    reply.conflicts = 0;
    {
        auto core = hub.core();
        if (core->identity) reply.identity = velkaron_interface::short_id(core->identity->log.id());
        const auto files = core->files_id();
        const auto account = core->account_id();
        reply.files_ready = files.has_value();
        reply.spaces.reserve(core->holders.size());
        for (const auto& [id, holder] : core->holders) reply.spaces.push_back(space_shown(id, holder, account, files));
        if (files) {
            // The files id alone does not prove that the space is open, so both the holder and its
            // space are checked; otherwise the count stays 0.
            auto held = core->holders.find(*files);
            if (held != core->holders.end() && held->second.space)
                reply.conflicts = shown_conflicts(held->second).size();
        }
    }
    // 3. The whole identity id.
    {
        auto core = hub.core();
        if (core->identity) reply.identity_id = core->identity->log.id();
    }
    // 4. The mount point in use.
    {
        auto g = daemon::lock(hub.mounted_mutex);
        if (hub.mounted) reply.mounted = hub.mounted->folder.string();
    }
    // 5. Fetch progress; 6. pairing.
    reply.progress = sources::progress(hub);
    reply.pairing = pairing_shown(pair_status(hub));
    // 7. Read markers; 8. removed.
    {
        auto core = hub.core();
        const core::Holder* account = core->account();
        // With no open account space to read the setting from, read markers count as on.
        reply.read_markers = account && account->space
                                 ? velkarond::settings::on(account->space->state(), velkarond::settings::read_markers_key)
                                 : true;
    }
    reply.removed = hub.core()->removed();
    // 9. Why the folder cannot be mounted.
    {
        auto g = daemon::lock(hub.mount_text_mutex);
        reply.mount_unavailable = hub.mount_unavailable;
    }
    // 10. Services with their own locks, and the devices.
    reply.router = sources::router(hub);
    reply.bluetooth = sources::bluetooth(hub, cfg);
    reply.network = sources::network(hub);
    reply.home = hub.paths.data_dir.string();
    reply.devices = device_list(hub);
    // 11. Hosts.
    reply.hosts = sources::hosts(hub);
    // 12. Always-on hosts: each grant with a usable endpoint, by host name.
    std::vector<Id32> hosts;
    {
        // Only the keys are gathered under the core lock. device_name is given the whole hub, so
        // the names are looked up after the lock is released.
        auto core = hub.core();
        for (const auto& grant : core->mailboxes()) {
            const auto& endpoints = grant.grant.endpoints;
            // any_of is false for an empty list, so a grant without endpoints is left out as well.
            if (std::any_of(endpoints.begin(), endpoints.end(), [](const auto& e) { return e.usable(); }))
                hosts.push_back(grant.host_key);
        }
    }
    std::vector<std::string> names;
    names.reserve(hosts.size());
    for (const Id32& host : hosts) names.push_back(daemon::device_name(hub, host));
    reply.always_on = without_repeats(std::move(names));
    // 13. Inspection; 14. the mount setting.
    reply.inspection = sources::inspection(hub);
    if (auto mount = cfg.mount_here()) reply.mount = mount->string();
    // 15. Copies, conditions, redial, calls, old versions.
    reply.copies = sources::copies(hub);
    if (hub.sessions) {
        reply.conditions = hub.sessions->conditions.reply();
        const auto redial = hub.sessions->redial();
        reply.redial.alone = redial.alone;
        reply.redial.helps = redial.helps;
        // sparing is filled in only while the sessions report it; otherwise the field stays empty.
        if (redial.sparing) {
            table::Sparing sparing;
            sparing.next_s = redial.sparing->next_s;
            sparing.wait_s = redial.sparing->wait_s;
            reply.redial.sparing = sparing;
        }
    } else {
        // Without sessions there are no measured conditions, so the reply gives fixed values:
        // plugged in, not metered, and helping.
        reply.conditions.helps = true;
        reply.conditions.metered = false;
        reply.conditions.plugged_in = true;
        reply.redial.alone = true;
        reply.redial.helps = true;
    }
    reply.carrying_calls = sources::carried_calls(hub);
    reply.old = sources::old_versions(hub, cfg);
    // 16. Uptime, rounded down.
    const auto up = now > hub.started ? now - hub.started : std::chrono::steady_clock::duration::zero();
    reply.uptime_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
    // 17. Fixed fields.
    reply.not_saved = 0;
    reply.not_saved_undone = 0;
    reply.pending_changes = false;
    reply.more = false;
    return reply;
}

}  // namespace velkarond::control
