/*
 * Runs the hub's recurring hosting work in one coroutine, spawned by start(). wait() holds task()
 * until a tick, a change or a wake; a pass then records whether this device is always on, brings
 * hosted stores and grants in line with serving(), and runs keep_as_hosted(). Within
 * keep_as_host() a live person's store goes to keep() and any other to wind_down(). A failed space
 * write is logged, and the next pass finds the same difference and tries again.
 */
#include "velkarond/host/hosting_task.hpp"

#include <charconv>
#include <fstream>
#include <random>
#include <sstream>

#include "encoding/text.hpp"
#include "platform/race.hpp"
#include "space/account.hpp"
#include "velkarond/host/hosted_side.hpp"
#include "velkarond/host/hosting_state.hpp"
#include "velkarond/host/own.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/mailbox/service_loop.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::hosting {

namespace rel = velkaron_space::relationship;

namespace hosting_task {

using namespace std::chrono_literals;

spdlog::logger& log() { return logger("velkarond::hosting"); }

constexpr auto tick = 10s;
constexpr auto pause = 500ms;

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

// Waits for the tick, a change or a wake, polled in a random order; false
// once the hub stops.
asio::awaitable<bool> wait(daemon::Daemon& hub, Hosted& hosted, mailbox::Ticker& ticker,
                           velkaron_platform::watch::Receiver<std::uint64_t>& changes,
                           velkaron_platform::watch::Receiver<bool>& stop, std::minstd_rand& random) {
    const auto stopped = [](bool v) { return v; };
    if (hub.stopping.get()) co_return false;
    // A pending wake or change wins over a due tick in a random order.
    const int first = static_cast<int>(random() % 3);
    // With first = 2 the wake is looked at first, then the tick, then the changes. The first one
    // ready returns without the race below, and the others are left for the next call.
    for (int i = 0; i < 3; ++i) {
        switch ((first + i) % 3) {
            case 0:
                if (hub.sessions->clock.mono() >= ticker.next()) {
                    ticker.ticked();
                    co_return true;
                }
                break;
            case 1:
                if (changes.has_changed()) {
                    (void)co_await changes.changed();
                    co_return true;
                }
                break;
            default:
                if (hosted.wake.try_take()) co_return true;
        }
    }
    // The waits that lose end quietly: each idle tick would otherwise
    // unwind the other three as exceptions.
    auto got = co_await velkaron_platform::race::first(hub.sessions->clock.quiet_sleep_until(ticker.next()),
                                                       changes.quiet_changed(), hosted.wake.quiet_notified(),
                                                       stop.quiet_wait_for(stopped));
    if (got.index() == 0) ticker.ticked();
    if (got.index() == 1 && std::get<1>(got) && !*std::get<1>(got)) co_return false;
    co_return got.index() != 3 && !hub.stopping.get();
}

// Ends at once if the hosting state or the sessions are missing, so both must exist before
// start(). The shared pointer is taken by value and keeps the hub alive while the coroutine runs.
asio::awaitable<void> task(std::shared_ptr<daemon::Daemon> hub) {
    auto* hosted = state(*hub);
    if (!hosted || !hub->sessions) co_return;
    auto changes = hub->changes.subscribe();
    auto stop = hub->stopping.subscribe();
    mailbox::Ticker ticker(hub->sessions->clock, tick);
    mailbox::Pause rest(hub->sessions->clock, pause);
    std::minstd_rand random(std::random_device{}());
    while (co_await wait(*hub, *hosted, ticker, changes, stop, random)) {
        if (!hub->core()->identity) continue;
        co_await rest.kept();
        say_always_on(*hub);
        keep_as_host(*hub);
        // keep_as_hosted() can suspend, so it races a wait for the stop flag; if the stop wins,
        // the index is 1 and the loop ends in the middle of the pass.
        auto stopping = stop.quiet_wait_for([](bool v) { return v; });
        auto passed = co_await velkaron_platform::race::first(keep_as_hosted(hub), std::move(stopping));
        if (passed.index() != 0) break;
        rest.passed();
    }
}

// Cuts the store's fetchers to the keys and roots of the person's log, then indexes and admits the
// active tokens and dismisses the rest. hosted.mutex is held in short stretches and is free again
// when admit(), dismiss() and dir_of() are called, the last of which locks it itself.
void keep(daemon::Daemon& hub, Hosted& hosted, const PersonId& person) {
    std::set<std::string> keys;
    {
        auto core = hub.core();
        if (const auto* log = core->log_of(person)) {
            const auto s = log->state();
            for (const auto& [key, info] : s->keys) keys.insert(velkaron_encoding::text::hex(key));
            for (const auto& [key, info] : s->roots) keys.insert(velkaron_encoding::text::hex(key));
        }
    }
    std::vector<mailbox::Token> tokens;
    {
        std::lock_guard lock(hosted.mutex);
        const auto store = hosted.stores.find(person);
        if (store == hosted.stores.end()) return;
        // Without a log for the person keys is empty; the store is then left alone instead of
        // being measured against an empty set.
        if (!keys.empty() && store->second.keep_fetchers(keys) > 0) {
            store->second.sweep(hosted.unix_now());
            (void)store->second.save();
        }
        tokens = store->second.active();
    }
    std::set<mailbox::Token> active;
    for (const auto& t : tokens) {
        // A token has one holder: the hub's own mailbox goes first, and a token active in two
        // people's stores is admitted for neither.
        if (hub.mailbox->is_active(t)) continue;
        bool elsewhere = false;
        {
            std::lock_guard lock(hosted.mutex);
            for (const auto& [other, store] : hosted.stores)
                if (other != person && store.is_active(t)) elsewhere = true;
        }
        if (elsewhere) continue;
        active.insert(t);
        if (hosted.index_add(person, t)) mailbox::admit(hub, t);
    }
    // A token no longer active, or now active elsewhere, is let go.
    for (const auto& t : hosted.index_keep_only(person, active)) mailbox::dismiss(hub, t);
    // The person is live, so an old end marker goes. Should the hosting end again, the wait counts
    // from that later end.
    std::error_code ec;
    std::filesystem::remove(hosted.dir_of(person) / "ended", ec);
}

// Runs on each pass while the person has a store but no live hosting. The first pass withdraws
// tokens and presence and writes the time into the marker; later ones compare times until
// ended_keep has gone by, and then the store and its directory go.
void wind_down(daemon::Daemon& hub, Hosted& hosted, const PersonId& person) {
    for (const auto& t : hosted.index_take(person)) mailbox::dismiss(hub, t);
    if (hub.net && hub.net->presence) hub.net->presence->drop_hosted(person);
    const auto dir = hosted.dir_of(person);
    const auto marker = dir / "ended";
    const auto text = read_text(marker);
    std::optional<std::uint64_t> at;
    if (text) at = marker_time(*text);
    const auto now = hosted.unix_now();
    // An empty or malformed marker counts as none: it is written anew and the wait starts over, so
    // a damaged file delays the removal.
    if (!at) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const auto digits = std::to_string(now);
        (void)paths::write_private(marker, std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()),
                                   0600);
        return;
    }
    if (now == 0) return;
    const std::uint64_t ended_at = at.value_or(now);
    // The subtraction is unsigned and must not wrap when the clock was set back: ended_at 1000 and
    // now 900 give 0, and the store is kept.
    const std::uint64_t since = now > ended_at ? now - ended_at : 0;
    if (since < ended_keep) return;
    {
        std::lock_guard lock(hosted.mutex);
        hosted.stores.erase(person);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    log().info("the store kept for {} is gone: its hosting ended seven days ago", tag(person));
}

}  // namespace hosting_task

// Allows white space around the number and one leading plus, so " +1700 " gives 1700. Blank text,
// a lone plus, "17x" and a number too large for 64 bits give nothing.
std::optional<std::uint64_t> marker_time(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

void start(const std::shared_ptr<daemon::Daemon>& hub) {
    (void)hub->runtime.spawn([hub] { return hosting_task::task(hub); });
}

// Writes when the account's record differs from the present conditions; without that test each
// pass would write and push. If the account does not list this device, nothing is written.
void say_always_on(daemon::Daemon& hub) {
    const bool always_on = hub.sessions && hub.sessions->conditions.helps();
    const Id32 me = hub.keys->signing->public_key();
    Id32 account{};
    NodeId node{};
    {
        auto core = hub.core();
        const core::Holder* holder = core->account();
        if (!holder || !holder->space) return;
        const auto devices = velkaron_space::account::devices(holder->space->state());
        const auto found = std::ranges::find(devices, me, &velkaron_space::account::DeviceRecord::key);
        if (found == devices.end() || found->always_on == always_on) return;
        account = holder->id;
        node = found->node;
    }
    std::vector<core::SpaceOp> ops{core::SpaceOp::set(node, 3, velkaron_encoding::value::Value(std::uint64_t{always_on ? 1u : 0u}))};
    auto wrote = hub.write_and_push(account, std::move(ops));
    if (wrote) {
        hosting_task::log().info("this device says it is always on: {}", always_on);
    } else {
        hosting_task::log().debug("saying whether this device is always on: {}", wrote.error().message());
    }
}

void keep_as_host(daemon::Daemon& hub) {
    auto* hosted = state(hub);
    if (!hosted || !hub.mailbox) return;
    const auto records = serving(hub);
    // Opened before the people are listed, so a newly live person is kept in this same pass.
    for (const auto& s : records)
        if (s.live) open_store(hub, s.person);
    // Copied out because keep() and wind_down() lock the mutex themselves, and wind_down() erases
    // from the map.
    std::vector<PersonId> people;
    {
        std::lock_guard lock(hosted->mutex);
        for (const auto& [person, store] : hosted->stores) people.push_back(person);
    }
    for (const auto& person : people) {
        // A store with no record at all is wound down like an ended one.
        const auto found = std::ranges::find(records, person, &Serving::person);
        if (found != records.end() && found->live) {
            hosting_task::keep(hub, *hosted, person);
        } else {
            hosting_task::wind_down(hub, *hosted, person);
        }
    }

    // Without a usable endpoint of its own the device grants no mailbox: the codes stay 4 and 5
    // and the endpoint list empty.
    std::vector<std::uint64_t> codes{service::rendezvous, service::relay};
    std::vector<Endpoint> endpoints;
    if (auto own = host::own_grant(hub); own && std::ranges::any_of(own->endpoints, [](const Endpoint& e) { return e.usable(); })) {
        codes = {service::mailbox, service::rendezvous, service::relay};
        endpoints = own->endpoints;
    }
    for (const auto& s : records) {
        if (!s.live || !s.grant) continue;
        // A grant that already says this is left alone, which spares a write on each pass.
        if (s.grant->services == codes && s.grant->endpoints == endpoints) continue;
        // The other fields, such as the quota, carry over. The signed copy is set on the same
        // node, so it takes the old grant's place.
        Grant copy = *s.grant;
        copy.services = codes;
        copy.endpoints = endpoints;
        std::vector<core::SpaceOp> ops{rel::set_host_serving(s.node, copy.sign(*hub.keys->signing))};
        auto wrote = hub.write_and_push(s.space, std::move(ops));
        if (!wrote)
            hosting_task::log().debug("keeping a grant to {} current: {}", tag(s.person), wrote.error().message());
    }
}

}  // namespace velkarond::hosting
