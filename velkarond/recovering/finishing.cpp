// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/recovering/finishing.hpp"

#include <filesystem>

#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "encoding/text.hpp"
#include "platform/timer.hpp"
#include "space/account.hpp"
#include "velkarond/control/storage.hpp"
#include "velkarond/environment/presence.hpp"
#include "velkarond/guardians/carry.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/hub/config.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/reach_ops.hpp"
#include "velkarond/recovering/handing.hpp"
#include "velkarond/recovering/keeping.hpp"
#include "velkarond/recovering/recovering_log.hpp"
#include "velkarond/recovering/status.hpp"
#include "velkarond/recovering/tending.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/recovered.hpp"

namespace velkarond::recovering {

namespace finishing {

using velkaron_encoding::text::hex;
namespace table = velkaron_interface::table;

// Guards finish_hook, which set_finish_hook replaces and hold_finish copies.
std::mutex hook_mutex;
std::function<void()> finish_hook;

asio::awaitable<void> hold_finish(Daemon& hub) {
    std::function<void()> hook;
    {
        auto held = daemon::lock(hook_mutex);
        // The hook is copied so that it runs with the mutex free and may itself call
        // set_finish_hook. It runs on the blocking pool, where it can wait without holding up the
        // coroutines' threads.
        hook = finish_hook;
    }
    if (hook) (void)co_await hub.runtime.spawn_blocking(std::move(hook));
}

std::string of_pool(const velkaron_platform::blocking_pool::Failure& failure) { return failure.message; }

void remove_record(Daemon& hub) {
    auto held = daemon::lock(RECOVERING);
    std::error_code ec;
    // The error_code form does not throw, and a file that is already gone is no error.
    std::filesystem::remove(hub.paths.recovering(), ec);
}

// The lock ends with the call, so the result is a copy that may be out of date by the time it is
// used. Whoever changes the record must load it again under the lock, as mark_finishing does.
std::optional<Under> load_held(Daemon& hub) {
    auto held = daemon::lock(RECOVERING);
    return load(hub);
}

// What steps 1 to 10 find, when none of them refuses.
struct Ready {
    Under record;
    RecoveryPhrase phrase;
    Key32 person{};
    // A share in the helper: while it is held, the weak pointer in stop_helper cannot expire.
    // finish drops it as soon as the helper's data has been read.
    std::shared_ptr<Helper> helper;
    IdentityLog log;
    Copies copies;
};

std::string not_confirmed(const Standing& s) {
    return "your guardians have not all confirmed yet: " + std::to_string(s.endorsed) + " endorsed, " +
           std::to_string(s.confirmed) + " confirmed, of " + std::to_string(s.threshold) +
           " needed. Try again later.";
}

// Goes from the cheap checks to those that need the helper, and gathers on the way what finish
// needs. A refusal here comes before the record is marked and before anything is installed, so the
// user can try again.
std::expected<Ready, Error> check(Daemon& hub, bool without_account) {
    if (auto fresh = not_set_up(hub); !fresh) return std::unexpected(fresh.error());
    auto record = load_held(hub);
    if (!record) return std::unexpected(Error("no recovery is under way here; start one with a guardian's invitation"));
    auto phrase = phrase_of(*record);
    if (!phrase) return std::unexpected(phrase.error());
    // The record has no identity until a guardian is reached, and no entry until one has proposed,
    // so these two refusals tell the user how far the recovery has come.
    const auto person = record->identity ? identity_bytes(*record->identity) : std::nullopt;
    if (!person) return std::unexpected(Error("no guardian has been reached yet"));
    if (!record->entry) {
        return std::unexpected(
            Error("no guardian has proposed your recovery yet; wait for one, or bring another's invitation"));
    }
    std::shared_ptr<Helper> handle;
    {
        // The mutex is held just long enough to copy the handle; the copy keeps the helper alive
        // through the checks below.
        auto slot = daemon::lock(hub.helper_mutex);
        handle = hub.recovery_helper;
    }
    auto found = standing(handle, *record);
    if (!found) return std::unexpected(Error("the recovery helper is not running; try again in a moment"));
    // Being in effect is not enough: the log must be there too, since it is moved into Ready
    // below.
    if (!found->in_effect || !found->log) return std::unexpected(Error(not_confirmed(*found)));
    auto given = copies(*handle, *person);
    // The sum is for the log line; with sets of 3 and 4 entries it reports 2 sets, 7 entries.
    std::size_t entries = 0;
    for (const auto& item : given) entries += item.second.size();
    log().info("the guardians gave back {} sets, {} entries", given.size(), entries);
    // A missing account stops the finish unless the caller chose to go on without it, which leads
    // to an empty account.
    if (!without_account && !account_back(*handle->hub->core(), *person)) {
        return std::unexpected(Error(
            "your guardians have not given back your account yet: it comes once one of them and this device are in "
            "touch. Try again in a moment. If none of them holds it, you can go on without it, and start with an "
            "empty account."));
    }
    return Ready{.record = std::move(*record),
                 .phrase = std::move(*phrase),
                 .person = *person,
                 .helper = std::move(handle),
                 .log = std::move(*found->log),
                 .copies = std::move(given)};
}

// Step 11: the record marked, under its lock, as it stands on disk now.
std::expected<void, Error> mark_finishing(Daemon& hub) {
    auto held = daemon::lock(RECOVERING);
    // Loaded again because check let the lock go. Loading, marking and saving under one hold keeps
    // a change made in between from being overwritten with the older copy.
    auto record = load(hub);
    if (!record) return std::unexpected(Error("no recovery is under way here; start one with a guardian's invitation"));
    record->finishing = true;
    return save(hub, *record);
}

// Run on the helper: the new device's entries into each relationship, then
// the recovery's end; the guardians who took it.
asio::awaitable<std::expected<std::vector<Key32>, Error>> hand_there(std::shared_ptr<Daemon> there, Key32 person,
                                                                    std::vector<Bytes> entries) {
    std::vector<Key32> took;
    for (const auto& r : relationships(*there, person)) {
        if (!entries.empty()) {
            // A failed carry is logged and the hand-over to that guardian is still tried.
            if (auto carried = guardians::carry(*there, r.space, person, entries); !carried) {
                log().debug("carrying the new device's entries: {}", carried.error().message());
            }
        }
        // A guardian for whom hand_over gives false is left out of the result, so last_carry does
        // not drop it from the record.
        if (co_await hand_over(there, r.guardian, r.space)) took.push_back(r.guardian);
    }
    co_return took;
}

}  // namespace finishing

// An empty function turns the hook off, as hold_finish tests it before running it.
void set_finish_hook(std::function<void()> hook) {
    auto held = daemon::lock(finishing::hook_mutex);
    finishing::finish_hook = std::move(hook);
}

asio::awaitable<void> stop_helper(std::shared_ptr<Daemon> hub) {
    // A weak pointer watches the helper without keeping it alive; a shared one would make the wait
    // below run to its end each time.
    std::weak_ptr<Helper> stopped;
    {
        auto slot = daemon::lock(hub->helper_mutex);
        stopped = hub->recovery_helper;
    }
    co_await helper::stop(hub);
    // A round under way lets the handle go as soon as it sees the helper
    // stopped; its hub holds the directory's lock until then.
    for (int tries = 0; tries < 100 && !stopped.expired(); ++tries) {
        co_await velkaron_platform::timer::sleep(std::chrono::milliseconds(20));
    }
}

asio::awaitable<void> let_helper_go(std::shared_ptr<Daemon> hub) {
    co_await stop_helper(hub);
    // Comes after the stop, because the helper's hub holds its directory's lock for as long as it
    // lives.
    helper::remove_left(*hub, kept(hub->paths));
}

Handing handing_for(Daemon& helper_hub, const IdentityLog& log, const IdentityEntry& recover) {
    using velkaron_encoding::text::hex;
    const auto confirmed = confirmed_of(log, recover);
    Handing out;
    out.identity = hex(log.id());
    // The recover entry is signed by the new root, so its signer is the root to record.
    out.root = hex(recover.signer());
    {
        auto core = helper_hub.core();
        const auto contacts = core->contacts();
        // guardian_of reads the core, so the lock is held until not_heard_in has gone through the
        // contacts.
        out.guardians = not_heard_in(contacts, confirmed, log.id(), [&](const ContactRecord& c) {
            return guardian_of(*core, c, log.id());
        });
    }
    const auto& endpoint = helper_hub.endpoint;
    // The UDP address is preferred: with UDP on port 4000 and TCP on 5000, 4000 is recorded. With
    // neither bound, the port is left as Handing sets it.
    if (const auto& bound = endpoint.udp_addr() ? endpoint.udp_addr() : endpoint.tcp_addr()) out.port = bound->port;
    return out;
}

std::vector<setup::GivenLog> guardians_logs(Daemon& helper_hub, const Key32& person) {
    std::vector<CarriedBy> spaces;
    {
        auto core = helper_hub.core();
        for (const auto& c : core->contacts()) {
            // Contacts that do not help this person recover are passed over, as are those whose
            // relationship space is not readable here.
            if (!helps_recover(c, person)) continue;
            const auto* space = guardians::readable(*core, c.relationship);
            if (!space) continue;
            spaces.push_back({c.identity, velkaron_space::relationship::carried(*space)});
        }
    }
    // The logs are put together after the core lock is let go, from what was gathered under it.
    return logs_from(spaces, person);
}

std::vector<std::string> remembered(Daemon& hub) {
    // This device's own key, left out below because a device does not pair with itself.
    const Key32 me = hub.keys->signing->public_key();
    auto core = hub.core();
    const core::Holder* holder = core->account();
    // An empty list means there is no account space here or that it names no other device.
    if (!holder || !holder->space) return {};
    std::vector<std::string> out;
    for (const auto& d : velkaron_space::account::devices(holder->space->state())) {
        if (d.key != me) out.push_back(velkaron_encoding::text::hex(d.key));
    }
    return out;
}

std::vector<Bytes> new_root_entries(Daemon& hub, const Key32& root) {
    auto core = hub.core();
    if (!core->identity) return {};
    std::vector<Bytes> out;
    for (const auto& e : core->identity->log.entries()) {
        // What the new root signed, less the recover entry: that one is already part of what a
        // round carries, so last_carry sends just the rest.
        if (e.signer() != root) continue;
        const bool recovers = std::ranges::any_of(
            e.ops(), [](const auto& op) { return op.template is<velkaron_identity::entry::OpBody::Recover>(); });
        if (!recovers) out.push_back(e.encode());
    }
    return out;
}

void after_removal(Daemon& hub, std::span<const Key32> links) {
    // Done before the core lock is taken below, so that it is not held during the mailbox work.
    for (const auto& link : links) mailbox::take_out_removed(hub, link);
    std::vector<core::SpaceOp> ops;
    {
        auto core = hub.core();
        const core::Holder* holder = core->account();
        if (!holder || !holder->space) return;
        const auto& state = holder->space->state();
        for (const auto* node : state.children(velkaron_space::state::ROOT)) {
            // Nodes that are already deleted are left out, so no second delete is written for
            // them.
            if (!node->kind.is(5) || node->deleted) continue;
            const auto* name = node->field(1);
            const auto* text = name ? name->as_text() : nullptr;
            if (!text) continue;
            const std::string_view named(*text);
            // Collects a delete for every matching node, so several secrets of the same name all
            // go.
            if (named == "presence" || named == "discovery") ops.push_back(core::SpaceOp::delete_(node->id));
        }
    }
    // The core lock is taken again for this statement alone and is free when write_and_push runs.
    const auto account = hub.core()->account_id();
    if (!account) return;
    std::array<std::uint8_t, 32> secret{};
    velkaron_crypto::random::fill_random(secret);
    // The new discovery secret goes into the same write as the deletes, so the old ones are not
    // removed by a write that lacks the new one.
    ops.push_back(core::create_secret("discovery", secret));
    // Wipes the local copy, which must wait until create_secret has built its operation from it.
    velkaron_crypto::secret::wipe(secret);
    if (auto written = hub.write_and_push(*account, std::move(ops)); !written) {
        log().warn("cannot renew the discovery secrets after the recovery: {}", written.error().message());
        // Without the write the old secrets are still in place, so presence::keep is not reached.
        return;
    }
    presence::keep(hub);
    log().info("new discovery and presence secrets, after the recovery");
}

// The phrase and the log are references held across waits, so the caller must keep both alive
// until this ends; finish has them in its own frame. The copies and logs are taken over. The
// result tells whether an account was installed, not whether the call succeeded.
asio::awaitable<std::expected<bool, Error>> from_guardians(std::shared_ptr<Daemon> hub, const RecoveryPhrase& phrase,
                                                           const IdentityLog& log,
                                                           std::vector<setup::GivenSpace> copies,
                                                           std::vector<setup::GivenLog> logs) {
    using Result = std::expected<bool, Error>;
    auto entries = core::log_bytes(log);
    // The job takes its own copy of the log and a share in the keys, so it does not depend on this
    // frame while it runs on the pool.
    auto made_call = hub->runtime.spawn_blocking(
        [log, keys = hub->keys, root = phrase.root_signing_key()]() { return core::recovered_entries(log, *keys, root); });
    auto made = co_await std::move(made_call);
    // There are two layers of failure: the pool could not run the job, or the job ran and gave an
    // error. The install below is checked the same way.
    if (!made) co_return Result(std::unexpect, Error(finishing::of_pool(made.error())));
    if (!*made) co_return Result(std::unexpect, made->error());
    // The new entries follow those of the log, which they build on.
    for (auto& e : **made) entries.push_back(std::move(e.bytes));
    // Loaded before the install, so that settings that cannot be read stop the finish while
    // nothing has been installed.
    auto settings = config::Config::load(hub->paths.config());
    if (!settings) co_return Result(std::unexpect, settings.error());
    auto installed_call = hub->runtime.spawn_blocking(
        [paths = hub->paths, entries = std::move(entries), copies = std::move(copies), logs = std::move(logs),
         settings = std::move(*settings), name = config::default_person()]() {
            return setup::install_recovered(paths, entries, copies, logs, settings, name);
        });
    auto installed = co_await std::move(installed_call);
    if (!installed) co_return Result(std::unexpect, Error(finishing::of_pool(installed.error())));
    if (!*installed) co_return Result(std::unexpect, installed->error());
    // The reload follows the install because the new identity is on disk and the running hub has
    // to take it up before identity_changed and housekeeping act on it. If it fails, the installed
    // files stay.
    if (auto reloaded = control::reload(*hub); !reloaded) co_return Result(std::unexpect, Error(reloaded.error().full()));
    hub->identity_changed();
    hub->housekeeping();
    co_return **installed;
}

asio::awaitable<void> last_carry(std::shared_ptr<Daemon> hub) {
    std::shared_ptr<Helper> handle;
    {
        auto slot = daemon::lock(hub->helper_mutex);
        handle = hub->recovery_helper;
    }
    const auto record = finishing::load_held(*hub);
    const auto person = record && record->identity ? identity_bytes(*record->identity) : std::nullopt;
    // Without a helper or a known person there is nobody to carry to, and finish goes on.
    if (!handle || !person) co_return;
    // A failed round does not end the function: handing over to each guardian is still tried
    // below.
    if (auto round = co_await carry_round(hub, handle); !round) {
        log().debug("carrying the recovery: {}", round.error().message());
    }
    std::vector<Bytes> entries;
    // Loaded again, because the record may have changed while the round was under way. With no
    // entry in it, the list stays empty and hand_there just hands over.
    if (const auto again = finishing::load_held(*hub)) {
        if (const auto entry = entry_of(*again)) entries = new_root_entries(*hub, entry->signer());
    }
    auto took_call = handle->on([person = *person, entries = std::move(entries)](auto there) {
        return finishing::hand_there(std::move(there), person, entries);
    });
    // Drops this frame's share before the wait, so that it does not keep the helper alive if it is
    // stopped meanwhile.
    handle.reset();
    auto took = co_await std::move(took_call);
    if (!took) {
        log().debug("handing the recovery over: {}", took.error().message());
        co_return;
    }
    // Guardians that took the hand-over leave the record; when none did, it is not written.
    if (!took->empty()) update_recovered(hub->paths, change::DropGuardians{std::move(*took)});
}

asio::awaitable<std::expected<Finished, Error>> finish(std::shared_ptr<Daemon> hub, bool without_account,
                                                       std::optional<std::uint64_t> lost_at) {
    using Result = std::expected<Finished, Error>;
    // One at a time: two finishes would install two identities into one
    // data directory; the second finds the first's and is refused.
    auto permit = co_await FINISHING.acquire();
    // The permit is held to the end of the coroutine, over every wait below.
    if (!permit) co_return Result(std::unexpect, Error("the recovery cannot be finished now"));
    auto ready = finishing::check(*hub, without_account);
    if (!ready) co_return Result(std::unexpect, ready.error());
    // Marked before the first lasting step, and not at all when check refuses.
    if (auto marked = finishing::mark_finishing(*hub); !marked) co_return Result(std::unexpect, marked.error());

    // A reference into ready, used again after the install, so ready->record must not be moved
    // from before then.
    const auto& forgotten = ready->record.forgotten;
    // Written before the install, so the list of forgotten devices is on disk before the identity
    // changes. pair_again starts as that list and is replaced once it is known whether an account
    // came back. finished_ms starts the week in which contacts are asked.
    save_recovered(hub->paths, Recovered{.pair_again = forgotten,
                                         .forgotten = forgotten,
                                         .lost_at = lost_at,
                                         .finished_ms = core::now_ms(),
                                         .answered = {},
                                         .got = {},
                                         .kept_seen = {},
                                         .undone = {},
                                         .owed = {},
                                         .handing = std::nullopt});
    const auto pairs = device_pairs(ready->log);
    // The logs and the handing record are both read from the helper's hub, so they must be taken
    // before its handle is dropped.
    auto logs = guardians_logs(*ready->helper->hub, ready->person);
    if (const auto entry = entry_of(ready->record)) {
        update_recovered(hub->paths, change::SetHanding{handing_for(*ready->helper->hub, ready->log, *entry)});
    }
    // Nothing of this finish holds the helper from here on: letting it go
    // waits until no handle is left.
    ready->helper.reset();
    auto installed = co_await from_guardians(hub, ready->phrase, ready->log, std::move(ready->copies), std::move(logs));
    // A failed install returns with the recovery record still on disk, because it is removed
    // further down.
    if (!installed) co_return Result(std::unexpect, installed.error());
    co_await finishing::hold_finish(*hub);

    // With an account, the devices it lists other than this one are to be paired again; without
    // one, the forgotten devices are all there is to go by. If the account lists this device, X
    // and Y, the result is X and Y.
    const std::vector<std::string> pair_again = *installed ? remembered(*hub) : forgotten;
    update_recovered(hub->paths, change::SetPairAgain{pair_again});
    // The pairs were read from the log before the install; they turn the forgotten devices into
    // the links to take out.
    after_removal(*hub, forgotten_links(pairs, forgotten));
    tend_recovered(hub);
    Finished out;
    // Read back from disk, so that lost_of sees the updates made above.
    if (const auto record = load_recovered(hub->paths)) out.lost_devices = lost_of(*hub, *record);
    // Must come before the record is removed and the helper let go, since it reads the person and
    // the recover entry from one and works through the other.
    co_await last_carry(hub);
    finishing::remove_record(*hub);
    // Either the helper is kept on for what is still to be handed over, or the handing record is
    // dropped first and the helper stopped after it.
    if (kept(hub->paths)) {
        keep(hub);
    } else {
        update_recovered(hub->paths, change::DropHanding{});
        co_await let_helper_go(hub);
    }
    out.account = *installed;
    out.pair_again = pair_again_of(*hub, pair_again);
    out.words = velkaron_crypto::bip39::SecretText(std::string(ready->record.words.view()));
    // Loaded again at the end, because last_carry may have taken guardians off the list; a missing
    // record counts as an empty one.
    out.not_heard = not_heard_of(*hub, load_recovered(hub->paths).value_or(Recovered{}));
    co_return out;
}

}  // namespace velkarond::recovering
