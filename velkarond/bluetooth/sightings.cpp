// Sightings, incoming channels, dialling a sighted device, carrying a
// channel into the link, and the pairing window.

#include "velkarond/bluetooth/sightings.hpp"

#include <algorithm>
#include <utility>

#include <asio/post.hpp>

#include "contact/discovery.hpp"
#include "contact/pairing_run.hpp"
#include "platform/timer.hpp"
#include "platform/watch.hpp"
#include "velkarond/environment/presence.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"

namespace velkarond::bluetooth {

namespace {

namespace timer = velkaron_platform::timer;
namespace channel = velkaron_platform::channel;
using velkaron_link::endpoint::Attached;
using velkaron_link::endpoint::Target;
using namespace std::chrono_literals;

std::string with_causes(const velkaron_link::LinkError& e) { return e.display(); }

// Closes the path once no session has used it for 10 s.
asio::awaitable<void> keep_while_used(std::weak_ptr<daemon::Daemon> weak, Attached path) {
    // Starting the clock here gives a fresh path 10 s to gain its first session. A path last seen
    // in use at 5 s closes at the first check at or after 15 s, since the checks run about once a
    // second.
    auto last_used = Clock::now();
    for (;;) {
        if (path.is_closed()) co_return;
        co_await timer::sleep(1s);
        // The daemon is locked anew on each turn and released at its end, so a sleeping watcher
        // doesn't keep it alive. Once the daemon is gone nothing can use the path, and it is
        // closed at once.
        auto hub = weak.lock();
        if (!hub) {
            path.close();
            co_return;
        }
        if (hub->sessions && hub->sessions->carried_on(path)) {
            last_used = Clock::now();
        } else if (Clock::now() - last_used >= 10s) {
            path.close();
            co_return;
        }
    }
}

void keep(const std::shared_ptr<daemon::Daemon>& hub, const Attached& path) {
    hub->runtime.spawn(keep_while_used(hub, path));
}

// Makes a link path of the channel but starts no idle watch. Every caller must follow with keep(),
// or close the path itself as dial_targets does on failure; otherwise an unused path has nobody
// here to close it.
Attached attach(const std::shared_ptr<daemon::Daemon>& hub, ble::ChannelPtr channel, std::string label) {
    return hub->endpoint.attach(ble::byte_channel(std::move(channel)), std::move(label),
                                velkaron_link::carrier::CarrierKind::Ble);
}

// Runs as its own task for each sighting of an own device: it passes the rate limit, picks devices
// that need a link, dials them all over one channel and hands the winning session to the session
// service.
asio::awaitable<void> found_own(std::shared_ptr<daemon::Daemon> hub, Seen seen) {
    auto& bt = state(*hub);
    // Comes before the device list is read, so a sighting refused by the limit costs almost
    // nothing. A try that gets through counts against the limits even if no candidate is left
    // below.
    if (!own_try(bt, seen.from)) co_return;
    auto own = hub->sessions->own_devices();
    if (!own) co_return;
    std::vector<Candidate> candidates;
    {
        std::lock_guard g(bt.dialling_mutex);
        for (auto& d : *own) {
            // A device that already has a direct session needs no second one.
            if (hub->sessions->is_direct(d.link.x25519())) continue;
            // The set marks devices being dialled. A failed insert means another sighting's task
            // is already trying this device, so two tasks never dial the same one at once.
            if (!bt.dialling.insert(d.device).second) continue;
            candidates.push_back(Candidate{d.device, d.link});
        }
    }
    if (candidates.empty()) co_return;
    auto dialled = co_await dial(hub, seen, candidates);
    {
        // The marks are taken off before the result is looked at, so failure and success both free
        // the devices for a later try. The mutex is not held across the dial, which can take many
        // seconds.
        std::lock_guard g(bt.dialling_mutex);
        for (const auto& c : candidates) bt.dialling.erase(c.device);
    }
    if (!dialled) {
        log().debug("Bluetooth: own device at {}: {}", seen.from.to_string(), dialled.error());
        co_return;
    }
    std::string name = "a device";
    // The peer's identity has to be read before the session is moved away at the end. Without an
    // identity or a name lookup the log keeps the general wording.
    if (const auto id = dialled->peer_identity(); id && hub->sessions->deps().device_name)
        name = hub->sessions->deps().device_name(id->device_key);
    log().info("found {} over Bluetooth, at {}", name, seen.from.to_string());
    hub->sessions->on_session(daemon::link_session(std::move(*dialled)));
}

// A pairing message or link traffic, read within 10 s while the window is open.
asio::awaitable<void> read_first(std::weak_ptr<daemon::Daemon> weak, ble::BleAddr from,
                                 ble::ChannelPtr ch, PairingSender window) {
    // Two layers come back: the outer one is empty when time ran out, the inner one when the read
    // gave no message. Either way the channel is shut down.
    auto first = co_await timer::timeout(first_frame_within, velkaron_contact::pairing::read_message(*ch));
    if (!first || !*first) {
        ch->shutdown();
        co_return;
    }
    auto message = std::move(**first);
    if (is_pairing_message(message)) {
        // The channel is shared with the message, not moved, so it can still be shut down here
        // when the window's queue is full or its receiver has gone.
        if (!window.try_send(velkaron_contact::pairing::IncomingPairing{ch, std::move(message)}))
            ch->shutdown();
        co_return;
    }
    // Reading the first message took it off the channel, so it is put back in front. The link then
    // reads the stream from its first byte, as if nobody had looked.
    auto replay = replay_of(message);
    auto hub = weak.lock();
    if (!hub) {
        ch->shutdown();
        co_return;
    }
    link_channel(hub, from, std::make_shared<ble::Prefixed>(std::move(replay), std::move(ch)));
}

// A watcher for `key`: the first sight within `limit`, or none.
asio::awaitable<std::optional<Seen>> watch_for(std::shared_ptr<daemon::Daemon> hub,
                                               velkaron_crypto::secret::Secret32 key,
                                               Clock::duration limit) {
    // The sending end goes into the watcher list and the receiving end stays in this coroutine.
    // When the wait ends for whatever reason, the receiver goes with it, the queue counts as
    // closed, and sighted() removes the watcher on the next counted sighting.
    auto [tx, rx] = channel::bounded<Seen>(watcher_queue);
    {
        std::lock_guard g(state(*hub).watchers_mutex);
        state(*hub).watchers.push_back(Bluetooth::Watcher{std::move(key), std::move(tx)});
    }
    // Gives up this coroutine's hold on the daemon before the long wait, so that waiting for a
    // sighting doesn't delay its shutdown.
    hub.reset();
    auto got = co_await timer::timeout(limit, rx.recv());
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
}

}  // namespace

bool Last::fresh(const ble::Sighting& sighting, Clock::time_point now) {
    auto it = seen_.find(sighting.from);
    // Changed bytes from a known address pass at once. A refused repeat leaves `taken` as it was,
    // so a device that advertises without pause is still handled about every 2 s: taken at 0 s,
    // refused at 1.9 s, taken again at 2 s.
    if (it != seen_.end() && it->second.advert == sighting.advert && now - it->second.taken < 2s)
        return false;
    // Only a new address can make the map grow, so only then does the oldest entry give way. This
    // bounds memory even when prune() is not called for a while.
    if (it == seen_.end() && seen_.size() >= max_sightings) {
        auto oldest = std::min_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
            return a.second.taken < b.second.taken;
        });
        seen_.erase(oldest);
    }
    seen_[sighting.from] = Entry{sighting.advert, now};
    return true;
}

void Last::prune(Clock::time_point now) {
    std::erase_if(seen_, [&](const auto& e) { return now - e.second.taken >= 60s; });
}

// Rebuilds the keys only when the core's state version has moved. The core is held from reading
// the version to the last key, so the fingerprint belongs to the very state the keys came from.
void Known::fresh(daemon::Daemon& hub) {
    auto c = hub.core();
    const std::uint64_t print = c->state_version();
    // `valid` tells a first run from a version that happens to equal the initial fingerprint of 0.
    if (valid && print == fingerprint) return;
    // Cleared before the secret is asked for: without a discovery secret the key stays empty, and
    // no sighting is then taken for an own device.
    discovery.reset();
    contacts.clear();
    if (auto secret = c->discovery_secret()) {
        discovery = velkaron_contact::discovery::discovery_key(*secret);
        // The raw secret is wiped as soon as the key is derived from it; only derived keys stay in
        // Known. The contacts' secrets below are treated alike.
        velkaron_crypto::secret::wipe(*secret);
    }
    for (auto& [person, secret] : presence::of_contacts(*c)) {
        contacts.emplace_back(person, velkaron_contact::discovery::presence_key(secret));
        velkaron_crypto::secret::wipe(secret);
    }
    fingerprint = print;
    valid = true;
}

Recognised recognise(std::span<const std::uint8_t> bytes, const Known& known) {
    Recognised out;
    out.advert = ble::Advert::decode(bytes);
    if (!out.advert) return out;
    out.own = known.discovery && out.advert->has(*known.discovery);
    for (const auto& [person, key] : known.contacts) {
        // A person may stand in the list under several keys. Once one has matched, the others are
        // skipped before the costlier key check.
        if (std::find(out.contacts.begin(), out.contacts.end(), person) != out.contacts.end()) continue;
        if (out.advert->has(key)) out.contacts.push_back(person);
    }
    return out;
}

bool is_pairing_message(std::span<const std::uint8_t> message) {
    // Only the low three bits of the first byte decide: 0x2D ends in 101 and passes, 0x2E ends in
    // 110 and doesn't. An empty message is not a pairing message and goes on as link traffic.
    return !message.empty() && (message[0] & 0x07) == 5;
}

std::vector<std::uint8_t> replay_of(std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> replay;
    replay.reserve(2 + message.size());
    // The length goes low byte first: a message of 300 bytes is replayed as 44, 1 and then its 300
    // bytes.
    replay.push_back(static_cast<std::uint8_t>(message.size() & 0xff));
    replay.push_back(static_cast<std::uint8_t>((message.size() >> 8) & 0xff));
    replay.insert(replay.end(), message.begin(), message.end());
    return replay;
}

// Sorts one advertisement three ways, and a single sighting may match more than one: waiting
// watchers, own devices and contacts. Work that may take long is spawned or posted, so the caller
// is not held up by a dial or a hook.
Sighted sighted(const std::shared_ptr<daemon::Daemon>& hub, const std::shared_ptr<ble::Radio>& radio,
                const ble::Sighting& sighting, const Known& known) {
    Sighted out;
    // The radio's own advertisement is neither counted nor matched.
    if (radio->own_address() == sighting.from) return out;
    auto recognised = recognise(sighting.advert, known);
    if (!recognised.advert) return out;
    const auto& advert = recognised.advert;
    auto& bt = state(*hub);
    ++bt.seen;
    out.counted = true;
    const Seen sight{radio, sighting.from, advert->channel};
    {
        std::lock_guard g(bt.watchers_mutex);
        // Watchers whose waiting coroutine has ended are dropped here, before matching.
        std::erase_if(bt.watchers, [](const Bluetooth::Watcher& w) { return w.queue.is_closed(); });
        // Every watcher with a matching key is told, not just the first. A full queue loses the
        // sighting, which does no harm since the watcher then has an earlier one waiting.
        for (auto& w : bt.watchers) {
            if (!advert->has(w.key)) continue;
            out.recognized = true;
            (void)w.queue.try_send(sight);
        }
    }
    if (recognised.own) {
        out.own = out.recognized = true;
        // The task may still stop at own_try() or find no device left to dial, so `own` says that
        // a task was started, not that a dial took place.
        hub->runtime.spawn(found_own(hub, sight));
    }
    out.contacts = std::move(recognised.contacts);
    if (!out.contacts.empty()) {
        out.recognized = true;
        if (bt.hooks.found_near) {
            for (const auto& person : out.contacts) {
                // The hook runs later on the runtime's executor with its own copies of the person
                // and the sighting. It is looked up again there because it may have been unset in
                // between.
                asio::post(hub->runtime.executor(), [hub, person, sight] {
                    if (state(*hub).hooks.found_near) state(*hub).hooks.found_near(person, sight);
                });
            }
        }
    }
    if (out.recognized) ++bt.recognized;
    return out;
}

void take_channel(const std::shared_ptr<daemon::Daemon>& hub, ble::BleAddr from, ble::ChannelPtr ch) {
    std::optional<PairingSender> window;
    {
        // The sender is copied under the lock and used after it, so stop_pairing() may run at any
        // time. A window whose receiver has closed counts as no window.
        std::lock_guard g(state(*hub).pairing_mutex);
        if (state(*hub).pairing_window && !state(*hub).pairing_window->sender.is_closed())
            window = state(*hub).pairing_window->sender;
    }
    // With no window open nothing is read from the channel, so it goes to the link as it is and
    // needs no replay.
    if (!window) {
        link_channel(hub, from, std::move(ch));
        return;
    }
    // Spawned, because waiting for the first message may take as long as its time limit.
    hub->runtime.spawn(read_first(hub, from, std::move(ch), std::move(*window)));
}

void link_channel(const std::shared_ptr<daemon::Daemon>& hub, ble::BleAddr from, ble::ChannelPtr ch) {
    auto& bt = state(*hub);
    std::optional<Attached> gave_way;
    std::optional<Attached> added;
    {
        std::lock_guard g(bt.incoming_mutex);
        // Closed paths leave the list first, so that they don't count towards either bound below.
        std::erase_if(bt.incoming, [](const Bluetooth::Incoming& e) { return e.path.is_closed(); });
        const auto from_there = std::count_if(bt.incoming.begin(), bt.incoming.end(),
                                              [&](const Bluetooth::Incoming& e) { return e.from == from; });
        // Checked before the total, so an address that has used up its own share can't push out
        // another address's channel.
        if (static_cast<std::size_t>(from_there) >= incoming_per_address) {
            log().debug("Bluetooth: {} has channels open already; one more is refused", from.to_string());
            ch->shutdown();
            return;
        }
        // At the total bound, the channel attached longest ago among those that carry no session
        // gives way. If all of them carry one, the new channel is refused and nothing in use is
        // cut off.
        if (bt.incoming.size() >= max_incoming) {
            auto idle = bt.incoming.end();
            for (auto it = bt.incoming.begin(); it != bt.incoming.end(); ++it) {
                if (hub->sessions->carried_on(it->path)) continue;
                if (idle == bt.incoming.end() || it->attached < idle->attached) idle = it;
            }
            if (idle == bt.incoming.end()) {
                log().debug("Bluetooth: too many channels open; one from {} is refused", from.to_string());
                ch->shutdown();
                return;
            }
            log().debug("Bluetooth: a channel from {} gives way", idle->from.to_string());
            // The path is copied out before the erase, which makes `idle` invalid. It is closed
            // only after the lock is released.
            gave_way = idle->path;
            bt.incoming.erase(idle);
        }
        added = attach(hub, std::move(ch), "bluetooth " + from.to_string());
        bt.incoming.push_back(Bluetooth::Incoming{Clock::now(), *added, from});
    }
    if (gave_way) gave_way->close();
    keep(hub, *added);
}

asio::awaitable<std::optional<Seen>> find_pairing(std::shared_ptr<daemon::Daemon> hub,
                                                  std::uint16_t channel) {
    if (!is_running(*hub)) co_return std::nullopt;
    log().info("looking for the device showing the pairing code over Bluetooth");
    // The key follows from the channel number alone, so both sides can work it out from the
    // pairing code.
    auto key = ble::pairing_key(channel);
    co_return co_await watch_for(std::move(hub), std::move(key), 20s);
}

asio::awaitable<std::optional<Seen>> find_invitation(std::shared_ptr<daemon::Daemon> hub,
                                                     std::array<std::uint8_t, 16> secret) {
    if (!is_running(*hub)) co_return std::nullopt;
    log().info("looking for whoever made the invitation over Bluetooth");
    auto key = ble::one_time_key(secret);
    // The secret was taken by value; this copy is wiped once the key exists, before the wait of up
    // to a minute.
    velkaron_crypto::secret::wipe(secret);
    co_return co_await watch_for(std::move(hub), std::move(key), 60s);
}

// `seen` is held by reference across the wait, so the caller must keep it alive until the
// coroutine ends. A timeout and a failed connect give different error texts.
asio::awaitable<std::expected<ble::ChannelPtr, std::string>> open_channel(const Seen& seen) {
    auto opened = co_await timer::timeout(10s, seen.radio->connect(seen.from, seen.psm));
    if (!opened) co_return std::unexpected("no channel to " + seen.from.to_string() + " in time");
    if (!*opened)
        co_return std::unexpected("no channel to " + seen.from.to_string() + ": " + opened->error().message());
    co_return std::move(**opened);
}

asio::awaitable<Dialled> dial(std::shared_ptr<daemon::Daemon> hub, Seen seen,
                              std::vector<Candidate> candidates) {
    std::vector<Target> targets;
    targets.reserve(candidates.size());
    // The socket address stays empty: these targets are reached over the path that dial_targets
    // has opened, which connect_one hands to the endpoint.
    for (const auto& c : candidates)
        targets.push_back(Target::make(velkaron_link::carrier::SocketAddr{},
                                       velkaron_link::carrier::CarrierKind::Ble, c.key));
    co_return co_await dial_targets(std::move(hub), std::move(seen), std::move(targets));
}

namespace {

using Outcome = std::expected<velkaron_link::session::Session, std::string>;

asio::awaitable<void> connect_one(velkaron_link::endpoint::Endpoint endpoint, Target target,
                                  velkaron_link::carrier::Path path, channel::Sender<Outcome> out) {
    auto r = co_await endpoint.connect_on(std::move(target), std::move(path));
    if (r)
        (void)out.try_send(Outcome(std::move(*r)));
    else
        (void)out.try_send(Outcome(std::unexpected(with_causes(r.error()))));
}

}  // namespace

// Opens one channel and tries all targets on it at the same time, since the sighting doesn't tell
// which device is there. The first session wins; with three targets, two failures and then a
// success still give a session.
asio::awaitable<Dialled> dial_targets(std::shared_ptr<daemon::Daemon> hub, Seen seen,
                                      std::vector<Target> targets) {
    if (targets.empty()) co_return std::unexpected(std::string("nobody to try"));
    auto opened = co_await open_channel(seen);
    if (!opened) co_return std::unexpected(opened.error());
    const std::string at = seen.from.to_string();
    Attached path = attach(hub, std::move(*opened), "bluetooth " + at);

    velkaron_platform::watch::Sender<bool> give_up(false);
    // There is room for one outcome per target, so no task finds the queue full. This function's
    // own sender is dropped after the tasks start; otherwise the receive below would never end if
    // tasks stopped without reporting.
    auto [tx, rx] = channel::bounded<Outcome>(targets.size());
    std::vector<velkaron_platform::runtime::Task<void>> tasks;
    for (auto& t : targets) {
        // Each target listens to `give_up`, which turns true once another target has won.
        auto bound = std::move(t).unless(give_up.subscribe());
        tasks.push_back(hub->runtime.spawn(connect_one(hub->endpoint, std::move(bound), path.path(), tx)));
    }
    { auto drop = std::move(tx); }
    std::string last = "no answer";
    for (std::size_t ended = 0; ended < tasks.size(); ++ended) {
        auto got = co_await rx.recv();
        if (!got) break;  // every task ended without a word
        if (*got) {
            give_up.send(true);
            for (auto& t : tasks) t.abort();
            // The idle watch starts only now, and gives the caller 10 s to put the session to use
            // before the path is closed.
            keep(hub, path);
            co_return std::move(**got);
        }
        last = got->error();
    }
    // No idle watch was started for this path, so it has to be closed here.
    path.close();
    co_return std::unexpected("nobody answered on the channel to " + at + " (" + last + ")");
}

Attached carry(const std::shared_ptr<daemon::Daemon>& hub, ble::ChannelPtr ch, std::string label) {
    Attached path = attach(hub, std::move(ch), std::move(label));
    keep(hub, path);
    return path;
}

void show_pairing(daemon::Daemon& hub, std::uint16_t ch, PairingSender sender) {
    {
        std::lock_guard g(state(hub).pairing_mutex);
        // A new window replaces an earlier one together with its sender. The state is stored
        // before the wake-up, so whoever wakes finds it in place.
        state(hub).pairing_window = Bluetooth::PairingWindow{ch, std::move(sender)};
    }
    hub.bluetooth_wake.notify_one();
}

void stop_pairing(daemon::Daemon& hub) {
    {
        std::lock_guard g(state(hub).pairing_mutex);
        state(hub).pairing_window.reset();
    }
    hub.bluetooth_wake.notify_one();
}

void wait_joining(daemon::Daemon& hub, std::uint16_t ch) {
    {
        std::lock_guard g(state(hub).pairing_mutex);
        state(hub).joining = ch;
    }
    hub.bluetooth_wake.notify_one();
}

// Two limits hold: one try per address within own_try_gap, and own_tries_a_minute over all
// addresses. Both mutexes are held together, tries_mutex first; other code that needs both must
// keep that order.
bool own_try(Bluetooth& bt, const ble::BleAddr& from, Clock::time_point now) {
    std::lock_guard g(bt.tries_mutex);
    // An address still in its gap is refused before the minute's count is touched, so repeats
    // don't use up tries meant for others.
    if (auto it = bt.tried.find(from); it != bt.tried.end() && now - it->second < own_try_gap) return false;
    {
        std::lock_guard r(bt.recent_mutex);
        std::erase_if(bt.recent_tries, [&](Clock::time_point t) { return now - t >= 60s; });
        // This refusal comes before the address is noted, so the address can be tried as soon as
        // the minute has room, without waiting out a gap.
        if (bt.recent_tries.size() >= own_tries_a_minute) return false;
        bt.recent_tries.push_back(now);
    }
    std::erase_if(bt.tried, [&](const auto& e) { return now - e.second >= own_try_gap; });
    bt.tried[from] = now;
    return true;
}

std::uint64_t channels_in(Bluetooth& bt) {
    std::lock_guard g(bt.incoming_mutex);
    // Closed paths stay in the list until the next link_channel() call, so they are filtered out
    // here and not taken from the list's size.
    return static_cast<std::uint64_t>(std::count_if(bt.incoming.begin(), bt.incoming.end(),
                                                    [](const Bluetooth::Incoming& e) { return !e.path.is_closed(); }));
}

}  // namespace velkarond::bluetooth
