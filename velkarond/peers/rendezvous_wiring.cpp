// The sessions' calls into rendezvous, the known devices and the
// neighbours. Every hook finds the hub through a weak reference: tasks may
// outlive it at the end of the process.

#include "velkarond/peers/rendezvous_wiring.hpp"

#include "velkarond/hub/daemon.hpp"
#include "velkarond/known/known.hpp"
#include "velkarond/neighbours/neighbours.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/reach_people.hpp"
#include "velkarond/rendezvous/state.hpp"

namespace velkarond::daemon {

namespace {

// The hub's task for `what`, holding the hub while it runs.
void start(const std::weak_ptr<Daemon>& weak, asio::awaitable<void> (*what)(std::shared_ptr<Daemon>)) {
    // The hub is looked up when the hook fires, not when it was bound; once it is gone, nothing is
    // started.
    auto h = weak.lock();
    if (!h || !h->rendezvous) return;
    // The runtime is copied out first because the next line moves h into the task, after which the
    // hub can no longer be reached through it.
    auto runtime = h->runtime;
    (void)runtime.spawn([h = std::move(h), what]() { return what(h); });
}

}  // namespace

void bind_rendezvous(Daemon& hub) {
    // Returning here or below leaves the hooks empty, which their callers treat as nothing to ask
    // or tell.
    if (!hub.sessions || !hub.rendezvous) return;
    if (const auto run = hub.config()->this_run; run.helper || run.persona) return;
    // Weak for a second reason: the closures are stored in the sessions, which the hub itself
    // holds, so a strong reference would form a ring that keeps the hub from ever being freed. It
    // also needs the hub to be owned by a shared pointer already, or the reference stays empty.
    std::weak_ptr<Daemon> weak = hub.weak_from_this();
    std::weak_ptr<rendezvous::Rendezvous> rv = hub.rendezvous;
    std::weak_ptr<known::Known> known = hub.known;
    std::weak_ptr<neighbours::Neighbours> chosen = hub.neighbours;
    auto& r = hub.sessions->rendezvous;

    // The span only views the caller's vector, so it is good for the length of this call.
    r.knows = [rv](const std::vector<Key32>& people) {
        if (auto s = rv.lock()) s->knows(std::span<const Key32>(people));
    };
    r.in_use = [rv](const Key32& person) {
        auto s = rv.lock();
        return s && s->in_use(person);
    };
    r.standing = [weak] {
        std::vector<DialDevice> out;
        auto h = weak.lock();
        if (!h) return out;
        for (auto& e : rendezvous::standing(*h)) out.push_back(DialDevice{e.device, std::move(e.key)});
        return out;
    };
    r.neighbours = [chosen] {
        auto n = chosen.lock();
        return n ? n->devices() : std::set<Key32>{};
    };
    // Both must still be there: the neighbours take the note, and the hub lends the sessions'
    // clock, so the time compares with the sessions' own.
    r.neighbour_dialling = [chosen, weak](const Key32& device) {
        auto n = chosen.lock();
        auto h = weak.lock();
        if (n && h) n->dialling(device, h->sessions->clock.mono());
    };
    r.ask_helpers = [weak] { start(weak, &rendezvous::ask_helpers); };
    r.reach_contacts = [weak] { start(weak, &rendezvous::reach_contacts); };
    // False once the hub is gone, which differs from an unset hook: unset, the task would be
    // started on every dial.
    r.helpers_due = [weak](const DialView& view) {
        auto h = weak.lock();
        return h && rendezvous::ask_helpers_due(*h, view.own);
    };
    r.reach_due = [weak](const DialView& view) {
        auto h = weak.lock();
        return h && rendezvous::reach_contacts_due(*h, view);
    };
    // A constant 0 once the state is gone, so the standing devices look unchanged and are not
    // asked for again on its account.
    r.marks = [rv]() -> std::uint64_t {
        auto s = rv.lock();
        return s ? s->marks_version() : 0;
    };
    r.opened = [rv](const Key32& link_key) {
        if (auto s = rv.lock()) s->opened(link_key);
    };
    r.event = [rv](const Key32& person, bool opened, std::string text) {
        if (auto s = rv.lock()) s->event(person, opened, std::move(text));
    };
    r.woke = [known, weak] {
        auto k = known.lock();
        auto h = weak.lock();
        if (k && h) k->woke(h->sessions->clock.mono());
    };
    r.anchored = [known] {
        auto k = known.lock();
        return k && k->anchored();
    };
    // The notifier is a handle sharing the state's one signal.
    r.dial_wake = [wake = hub.rendezvous->dial_wake]() mutable { return wake.notified(); };
    r.host_sessions = [rv] {
        auto s = rv.lock();
        return s ? rendezvous::shared_hosts(*s) : std::vector<std::pair<Key32, SessionRef>>{};
    };
    r.take_dial_now = [rv] {
        auto s = rv.lock();
        return s ? s->take_dial_now() : std::set<Key32>{};
    };
}

}  // namespace velkarond::daemon
