// The mode, the supervisor, the radio task with its runs, the advertised
// keys and the status.

#include <cstdlib>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "contact/discovery.hpp"
#include "crypto/secret.hpp"
#include "platform/race.hpp"
#include "platform/timer.hpp"
#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/bluetooth/sightings.hpp"
#include "velkarond/environment/presence.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/pair/held.hpp"

namespace velkarond::bluetooth {

namespace {

namespace table = velkaron_interface::table;
namespace timer = velkaron_platform::timer;
namespace channel = velkaron_platform::channel;
using namespace std::chrono_literals;

// What the radio task's loop takes, one at a time, from its sources.
struct Event {
    enum class Kind : std::uint8_t { Sighting, ScanClosed, Channel, ListenClosed, Tick };
    Kind kind = Kind::Tick;
    // Set only for Sighting, as incoming is only for Channel; the run's loop dereferences each
    // under its own kind without a further test.
    std::optional<ble::Sighting> sighting;
    std::optional<ble::Incoming> incoming;
};

// Feeds sightings into the run's single event queue. An empty receive is passed on as one last
// ScanClosed event, so the run learns of the end after the sightings that came before it. A failed
// send means nobody takes events any more, and the task ends as well.
asio::awaitable<void> forward_scan(channel::Receiver<ble::Sighting> scan, channel::Sender<Event> out) {
    for (;;) {
        auto s = co_await scan.recv();
        // Each event is named before it is sent: g++ 12 may destroy a
        // temporary inside a co_await twice.
        Event e{s ? Event::Kind::Sighting : Event::Kind::ScanClosed, std::move(s), {}};
        // Read before the send, because e is moved from in the next statement.
        const bool last = e.kind == Event::Kind::ScanClosed;
        if (!co_await out.send(std::move(e)) || last) co_return;
    }
}

asio::awaitable<void> forward_listen(channel::Receiver<ble::Incoming> incoming, channel::Sender<Event> out) {
    for (;;) {
        auto c = co_await incoming.recv();
        Event e{c ? Event::Kind::Channel : Event::Kind::ListenClosed, {}, std::move(c)};
        const bool last = e.kind == Event::Kind::ListenClosed;
        if (!co_await out.send(std::move(e)) || last) co_return;
    }
}

// The sleep starts again only after the last tick was sent, so a busy loop delays ticks and does
// not pile them up.
asio::awaitable<void> ticks(Clock::duration period, channel::Sender<Event> out) {
    for (;;) {
        co_await timer::sleep(period);
        Event tick;
        if (!co_await out.send(std::move(tick))) co_return;
    }
}

// Aborts the run's helper tasks however the run ends.
struct Helpers {
    std::vector<velkaron_platform::runtime::Task<void>> tasks;
    // Runs on every co_return of the run and also when an abort destroys its coroutine. Without it
    // ticks would notice the end only at its next send, after sleeping out the period.
    ~Helpers() {
        for (auto& t : tasks) t.abort();
    }
};

bool has_pairing_type(const ble::Keys& keys) {
    for (const auto& [type, key] : keys.keys)
        if (type == ble::TagType::Pairing) return true;
    return false;
}

// The radio task: runs again 5 s after each failure.
asio::awaitable<void> on(std::shared_ptr<daemon::Daemon> hub) {
    for (;;) {
        auto ran = co_await run(hub);
        if (ran) co_return;
        const std::string m = ran.error();
        // The same text as the stored error is logged as debug, so a failure that repeats at each
        // retry warns once. A run that gets the radio on clears the stored error, so the same
        // failure after that warns again.
        bool same_error = false;
        {
            std::lock_guard g(state(*hub).status_mutex);
            same_error = state(*hub).status.error == m;
        }
        if (same_error)
            log().debug("Bluetooth: {}", m);
        else
            log().warn("Bluetooth: {}", m);
        // off leaves the error in place, so the status still tells why the radio is down while the
        // retry waits.
        show(*hub, [&](Shown& s) { s.error = m; });
        off(*hub);
        co_await timer::sleep(state(*hub).timing.retry);
    }
}

// Keeps the radio task in step with wanted. Each pass reads mode, windows and task afresh, so it
// does not matter which of wake, period or stop ended the wait, or whether several changes share
// one wake.
asio::awaitable<void> supervise(std::shared_ptr<daemon::Daemon> hub) {
    auto stop = hub->stopping.subscribe();
    auto& bt = state(*hub);
    const auto abort_radio = [&] {
        std::lock_guard g(bt.task_mutex);
        const bool was = bt.radio_task && !bt.radio_task.is_finished();
        bt.radio_task.abort();
        // An empty task counts as not running, so a later pass can spawn a new one.
        bt.radio_task = {};
        return was;
    };
    for (;;) {
        if (stop.get()) break;
        const bool want = wanted(*hub);
        {
            std::unique_lock g(bt.task_mutex);
            const bool running = bt.radio_task && !bt.radio_task.is_finished();
            // A task that has finished by itself also counts as not running and is replaced here.
            if (want && !running) {
                bt.radio_task = hub->runtime.spawn(on(hub));
            } else if (!want && running) {
                // abort_radio locks task_mutex itself; calling it with g still held would lock the
                // same std::mutex twice on one thread.
                g.unlock();
                abort_radio();
                // An aborted task never reaches the off call in on, so in_use and the status are
                // cleared here.
                off(*hub);
                log().info("Bluetooth off");
            }
        }
        // Quiet waits: the wake and the stop lose every look.
        (void)co_await velkaron_platform::race::first(hub->bluetooth_wake.quiet_notified(),
                                                      timer::quiet_sleep(bt.timing.supervise), stop.quiet_changed());
    }
    abort_radio();
    off(*hub);
}

table::BluetoothShown shown_of(daemon::Daemon& hub, const Shown& s, Mode m) {
    table::BluetoothShown out;
    using Kind = Availability::Kind;
    // While the availability is NotAsked neither branch runs, and available keeps its default.
    if (s.availability.kind == Kind::Available) out.available = true;
    if (s.availability.kind == Kind::NotAvailable) {
        out.available = false;
        out.why_not = s.availability.why.message();
        out.too_old = !s.availability.why.text.has_value();
    }
    out.error = s.error;
    out.mode = std::string(mode_name(m));
    out.on = s.on;
    if (s.on && s.psm) out.psm = *s.psm;
    out.radio = s.radio;
    out.windows = hub.bluetooth_windows.load();
    auto& bt = state(hub);
    out.recognized = bt.recognized.load();
    out.seen = bt.seen.load();
    out.channels_in = channels_in(bt);
    return out;
}

}  // namespace

// A period begins with the first call at least one second after the last one began, not on a fixed
// grid. With a limit of 50, calls 1 to 50 of a period give true and call 51 gives false; the first
// call a second or more after the start sets the count to 1 again.
bool Budget::take(Clock::time_point now) {
    if (now - began_ >= std::chrono::seconds(1)) {
        began_ = now;
        count_ = 1;
    } else {
        ++count_;
    }
    return count_ <= limit_;
}

Window::Window(std::shared_ptr<daemon::Daemon> hub) : hub_(std::move(hub)) {
    // The count changes before the wake, so the supervisor's next look finds the new number. In
    // mode open two windows keep the radio on, closing one leaves it on, and closing the second
    // lets the supervisor stop it.
    ++hub_->bluetooth_windows;
    hub_->bluetooth_wake.notify_one();
}

Window::~Window() {
    --hub_->bluetooth_windows;
    hub_->bluetooth_wake.notify_one();
}

void Bluetooth::use_radio(std::shared_ptr<ble::Radio> radio) {
    // Takes effect at the next run: a run under way holds its own shared pointer and goes on with
    // the radio it began with.
    std::lock_guard g(radio_mutex);
    installed = std::move(radio);
}

bool Bluetooth::is_on() const {
    std::lock_guard g(status_mutex);
    return status.on;
}

Mode mode(daemon::Daemon& hub) { return mode_of(hub.config()->bluetooth); }

std::expected<table::BluetoothShown, Error> set(const std::shared_ptr<daemon::Daemon>& hub, Mode m) {
    std::string earlier;
    {
        auto c = hub->config();
        // Keeps the old text for the way back if the save fails. The config handle ends with this
        // block, before save_config is called.
        earlier = std::exchange(c->bluetooth, std::string(mode_name(m)));
    }
    if (auto saved = hub->save_config(); !saved) {
        // A refused request leaves the service following the earlier mode.
        hub->config()->bluetooth = std::move(earlier);
        return std::unexpected(saved.error());
    }
    start(hub);
    hub->bluetooth_wake.notify_one();
    // The mode lives in the config and not in Shown, so show would not notice this change and the
    // hub is told directly.
    hub->bump();
    return shown(*hub);
}

void start(const std::shared_ptr<daemon::Daemon>& hub) {
    {
        // Tested before the flag is touched, so a helper or persona process leaves started false
        // and gets no supervisor.
        auto c = hub->config();
        if (c->this_run.helper || c->this_run.persona) return;
    }
    // The exchange lets exactly one caller through, even when set and housekeeping arrive
    // together.
    if (state(*hub).started.exchange(true)) return;
    // With the variable set a missing radio is logged at once; the supervisor is started either
    // way.
    if (std::getenv("VELKARON_BLE_BRIDGE")) {
        if (auto r = radio(*hub); !r) log().warn("Bluetooth: {}", r.error());
    }
    hub->runtime.spawn(supervise(hub));
}

std::expected<std::shared_ptr<ble::Radio>, std::string> radio(daemon::Daemon& hub) {
    std::lock_guard g(state(hub).radio_mutex);
    if (!state(hub).installed) return std::unexpected(std::string(not_built));
    return state(hub).installed;
}

// run sets status.on before in_use, and off clears in_use before status.on, each under its own
// lock. A reader may therefore briefly see the status on while this still gives false.
bool is_running(daemon::Daemon& hub) {
    std::lock_guard g(state(hub).radio_mutex);
    return state(hub).in_use != nullptr;
}

bool wanted(daemon::Daemon& hub) {
    switch (mode(hub)) {
        case Mode::Always: return true;
        case Mode::Open: return hub.bluetooth_windows.load() > 0;
        case Mode::Off: break;
    }
    return false;
}

std::unique_ptr<Window> window(const std::shared_ptr<daemon::Daemon>& hub) {
    return std::make_unique<Window>(hub);
}

// Builds the list in a fixed order: pairing window, joining, invitations, discovery, presence.
// same compares by position, so a changed order would count as changed keys and renew the
// advertisement. Several Pairing entries may stand side by side, and the list may be empty.
ble::Keys keys(daemon::Daemon& hub) {
    ble::Keys out;
    auto& bt = state(hub);
    std::optional<std::uint16_t> joining;
    {
        std::lock_guard g(bt.pairing_mutex);
        // A window whose sender reports closed is left out, even while it is still stored.
        if (bt.pairing_window && !bt.pairing_window->sender.is_closed())
            out.keys.emplace_back(ble::TagType::Pairing, ble::pairing_key(bt.pairing_window->channel));
        // Copied out so that pairing_mutex is not held while the sessions are asked.
        joining = bt.joining;
    }
    // The stored number alone is not enough: its tag is advertised only while the sessions report
    // a pairing under way.
    if (joining && hub.sessions &&
        std::holds_alternative<daemon::PairingUnderWay>(*hub.sessions->pairing())) {
        out.keys.emplace_back(ble::TagType::Pairing, ble::pairing_key(*joining));
    }
    if (bt.hooks.invitations) {
        for (const auto& secret : bt.hooks.invitations())
            out.keys.emplace_back(ble::TagType::Pairing, ble::one_time_key(secret));
    }
    std::optional<Key32> discovery;
    std::optional<Key32> presence;
    {
        auto c = hub.core();
        discovery = c->discovery_secret();
        presence = presence::advertised(*c);
    }
    if (discovery) {
        out.keys.emplace_back(ble::TagType::Discovery, velkaron_contact::discovery::discovery_key(*discovery));
        // Only the derived key is needed from here on, so this local copy of the secret is
        // cleared; the presence secret is treated alike.
        velkaron_crypto::secret::wipe(*discovery);
    }
    if (presence) {
        out.keys.emplace_back(ble::TagType::Presence, velkaron_contact::discovery::presence_key(*presence));
        velkaron_crypto::secret::wipe(*presence);
    }
    return out;
}

bool same(const ble::Keys& a, const ble::Keys& b) {
    // Equal lengths are settled first, so that index i is valid in both lists below.
    if (a.keys.size() != b.keys.size()) return false;
    for (std::size_t i = 0; i < a.keys.size(); ++i) {
        if (a.keys[i].first != b.keys[i].first) return false;
        if (!velkaron_crypto::secret::equal_bytes(a.keys[i].second.bytes(), b.keys[i].second.bytes()))
            return false;
    }
    return true;
}

// Can be called again when the radio is already off: the status then stays equal and show does not
// bump. The installed radio is kept for the next run.
void off(daemon::Daemon& hub) {
    {
        std::lock_guard g(state(hub).radio_mutex);
        state(hub).in_use.reset();
    }
    show(hub, [](Shown& s) {
        s.on = false;
        s.psm.reset();
    });
}

// The change runs with status_mutex held, so it must not call show, shown or is_on, which lock it
// too.
void show(daemon::Daemon& hub, const std::function<void(Shown&)>& change) {
    bool changed = false;
    {
        std::lock_guard g(state(hub).status_mutex);
        const Shown before = state(hub).status;
        change(state(hub).status);
        changed = !(before == state(hub).status);
    }
    // Told after the lock is released, and only on a real difference. status_of comes through here
    // on replies while the radio is off, and an unchanged availability must not count as news.
    if (changed) hub.bump();
}

table::BluetoothShown shown(daemon::Daemon& hub) {
    Shown s;
    {
        // Copied under the lock and turned into the reply outside it, since shown_of goes on to
        // read other state.
        std::lock_guard g(state(hub).status_mutex);
        s = state(hub).status;
    }
    return shown_of(hub, s, mode(hub));
}

asio::awaitable<table::BluetoothShown> check(std::shared_ptr<daemon::Daemon> hub) {
    if (!state(*hub).is_on()) {
        Availability a;
        // Starts as NotAvailable; only the branch for an empty answer turns it into Available.
        a.kind = Availability::Kind::NotAvailable;
        auto r = radio(*hub);
        if (!r) {
            a.why.text = r.error();
        } else {
            // The answer has three layers: no value at all after 3 s without a reply, then an
            // error from the asking, then an optional reason. An empty reason means that the radio
            // can be used.
            auto asked = co_await timer::timeout(3s, (*r)->available());
            if (!asked) {
                a.why.text = "the radio did not answer";
            } else if (!*asked) {
                a.why.text = asked->error().message();
            } else if (!**asked) {
                a.kind = Availability::Kind::Available;
            } else {
                a.why = std::move(***asked);
            }
        }
        show(*hub, [&](Shown& s) { s.availability = a; });
    }
    co_return shown(*hub);
}

table::BluetoothShown status_of(daemon::Daemon& hub) {
    // With no radio installed the check needs no waiting, so the status
    // reply refreshes the availability as the "bluetooth" request does.
    if (!state(hub).is_on()) {
        // An installed radio would have to be awaited, which this plain function cannot do, so its
        // last stored availability stands.
        if (auto r = radio(hub); !r) {
            Availability a;
            a.kind = Availability::Kind::NotAvailable;
            a.why.text = r.error();
            show(hub, [&](Shown& s) { s.availability = a; });
        }
    }
    return shown(hub);
}

Bluetooth& state(const daemon::Daemon& hub) { return *discovery_state::of(hub).bluetooth; }

// The steps go from available to listen, scan and advertise, because the advertisement carries the
// channel number that listen returned. The status turns on only after all of them have succeeded.
// Turning it off again is left to the caller: on does it after a failure, supervise after an
// abort.
asio::awaitable<std::expected<void, std::string>> run(std::shared_ptr<daemon::Daemon> hub) {
    using Fail = std::unexpected<std::string>;
    auto& bt = state(*hub);
    auto got = radio(*hub);
    if (!got) co_return Fail(got.error());
    auto radio = *got;

    auto available = co_await radio->available();
    if (!available) co_return Fail(available.error().message());
    {
        Availability a;
        a.kind = *available ? Availability::Kind::NotAvailable : Availability::Kind::Available;
        if (*available) a.why = **available;
        // Stored before the failure is returned, so the status keeps the radio's own reason next
        // to the error text.
        show(*hub, [&](Shown& s) { s.availability = a; });
        if (*available) co_return Fail((*available)->message());
    }
    auto listening = co_await radio->listen();
    if (!listening) co_return Fail("cannot listen: " + listening.error().message());
    auto scan = co_await radio->scan();
    if (!scan) co_return Fail("cannot scan: " + scan.error().message());
    const std::uint16_t psm = listening->channel;

    ble::Keys on_air = keys(*hub);
    // Held for the whole run, since this handle stands for the advertisement on the air.
    ble::StopHandle advert;
    // Without keys the radio listens and scans but advertises nothing; a later tick starts
    // advertising once there are keys.
    if (!on_air.keys.empty()) {
        auto h = co_await radio->advertise(on_air, psm);
        if (!h) co_return Fail("cannot advertise: " + h.error().message());
        advert = std::move(*h);
    }
    auto aired = Clock::now();
    show(*hub, [&](Shown& s) {
        s.on = true;
        s.psm = psm;
        s.error.reset();
    });
    {
        std::lock_guard g(bt.radio_mutex);
        bt.in_use = radio;
    }
    log().info("Bluetooth on: {}, PSM {}", radio->describe(), psm);

    auto [events_tx, events] = channel::bounded<Event>(64);
    // Declared after the queue, so it is destroyed first and the helpers are aborted before the
    // queue's ends go.
    Helpers helpers;
    helpers.tasks.push_back(hub->runtime.spawn(forward_scan(std::move(*scan), events_tx)));
    helpers.tasks.push_back(hub->runtime.spawn(forward_listen(std::move(listening->incoming), events_tx)));
    helpers.tasks.push_back(hub->runtime.spawn(ticks(bt.timing.tick, events_tx)));
    Last last;
    Known known;
    Budget budget(sightings_a_second);

    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return Fail("the radio stopped scanning");
        switch (event->kind) {
            case Event::Kind::Sighting:
                // Repeats are sifted out first and use up no budget. Of 60 fresh sightings within
                // one budget period, 50 go on to sighted and 10 are dropped.
                if (last.fresh(*event->sighting) && budget.take()) {
                    known.fresh(*hub);
                    (void)sighted(hub, radio, *event->sighting, known);
                }
                break;
            case Event::Kind::ScanClosed: {
                const auto why = radio->stop_reason();
                co_return Fail(why ? "the radio stopped scanning: " + *why : "the radio stopped scanning");
            }
            case Event::Kind::Channel:
                take_channel(hub, event->incoming->from, std::move(event->incoming->channel));
                break;
            case Event::Kind::ListenClosed:
                co_return Fail("the radio stopped listening");
            case Event::Kind::Tick: {
                last.prune();
                ble::Keys fresh = keys(*hub);
                const auto period = has_pairing_type(fresh) ? bt.timing.refresh_pairing : bt.timing.refresh;
                const auto now = Clock::now();
                // Unchanged keys stay on the air until the period is over. With the default timing
                // that is 30 s, or 10 s with a Pairing key among them, checked about every 2 s;
                // changed keys are replaced at the next tick. This break leaves the switch, not
                // the loop.
                if (same(fresh, on_air) && now - aired < period) break;
                // Lets go of the old advertisement before the next one is asked for, so the run
                // never holds two. When no keys are left this alone ends the advertising.
                advert = ble::StopHandle{};
                if (!fresh.keys.empty()) {
                    auto h = co_await radio->advertise(fresh, psm);
                    // Unlike at the start of the run, a failure here is only logged, and listening
                    // and scanning go on.
                    if (!h)
                        log().warn("Bluetooth: cannot advertise: {}", h.error().message());
                    else
                        advert = std::move(*h);
                }
                on_air = std::move(fresh);
                aired = now;
                ++bt.adverts_made;
                break;
            }
        }
    }
}

}  // namespace velkarond::bluetooth
