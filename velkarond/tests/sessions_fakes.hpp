/*
 * Puts time, session state and the core's answers in a test's hands while the code under test runs
 * on other threads. Each fake guards its state with one mutex. Code that sleeps on FakeClock is
 * parked until advance reaches its time, FakeSession is changed through chained setters that can
 * be called mid-test, and FakeRoster's tables are public and changed with its mutex held. The
 * mutexes are not recursive, so a test must not call a fake's methods while it holds that fake's
 * lock.
 */
#pragma once
// Fakes for the sessions' tests: a clock moved by hand, sessions set up
// field by field, a core that answers from tables, and a dialler that
// answers from a script. Everything is file-local.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "crypto/hybrid.hpp"
#include "platform/notify.hpp"
#include "platform/runtime.hpp"
#include "velkarond/peers/sessions.hpp"
#include "velkarond/tests/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::daemon::Admission;
using velkarond::daemon::CarrierKind;
using velkarond::daemon::CloseReason;
using velkarond::daemon::Key32;
using velkarond::daemon::PeerClock;
using velkarond::daemon::PeerKind;
using velkarond::daemon::SessionRef;
using velkarond::daemon::SocketAddr;
namespace peer = velkarond::daemon::peer;

// Fills the whole key with n, so keys from different numbers always differ and the first byte
// alone tells which one it is.
inline Key32 key(std::uint8_t n) {
    Key32 k{};
    k.fill(n);
    return k;
}

// Monotonic and wall time that move only when a test moves them.
class FakeClock final : public PeerClock {
  public:
    Mono mono() const override {
        std::lock_guard g(mutex_);
        return now_;
    }
    // Derived from the same counter, so both clocks move in step. It calls mono(), which takes the
    // lock, so it must not be called with mutex_ held.
    Wall wall() const override { return Wall(std::chrono::duration_cast<Wall::duration>(mono().time_since_epoch())); }
    asio::awaitable<void> sleep_until(Mono when) override {
        auto wake = std::make_shared<velkaron_platform::notify::Notify>();
        {
            std::lock_guard g(mutex_);
            // Checked under the same lock as the insertion, so advance cannot pass `when` in
            // between and leave a sleeper behind. A time already reached returns at once and never
            // shows in sleeping().
            if (when <= now_) co_return;
            sleepers_.emplace(when, wake);
        }
        co_await wake->notified();
    }
    // As the system's timers: true once `when` came, even to a wait
    // cancelled after it was woken (an expiry already on its way), and
    // false when cancelled before.
    asio::awaitable<bool> quiet_sleep_until(Mono when) override {
        auto wake = std::make_shared<velkaron_platform::notify::Notify>();
        {
            std::lock_guard g(mutex_);
            if (when <= now_) co_return true;
            // A cancelled wait is not taken out again. It stays in the map, and in the count of
            // sleeping(), until the clock reaches its time.
            sleepers_.emplace(when, wake);
        }
        (void)co_await wake->quiet_notified();
        // The clock decides, not the way the wait ended, so the result of the wait above is
        // dropped.
        co_return mono() >= when;
    }
    // Time jumps in one step: sleepers due in 2 s and 4 s both wake after advance(4s), and both
    // then read the later time. A task that sleeps repeatedly needs one advance for each round.
    void advance(Duration d) {
        std::vector<std::shared_ptr<velkaron_platform::notify::Notify>> due;
        {
            std::lock_guard g(mutex_);
            now_ += d;
            // The map is sorted by time, so the due sleepers are at its front and are woken
            // earliest first. One due exactly now is included.
            while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
                due.push_back(sleepers_.begin()->second);
                sleepers_.erase(sleepers_.begin());
            }
        }
        // Outside the lock, since woken code may call the clock at once.
        for (auto& w : due) w->notify_one();
    }
    // Tests poll this before they advance, to be sure that the task under test is already waiting.
    std::size_t sleeping() const {
        std::lock_guard g(mutex_);
        return sleepers_.size();
    }

  private:
    mutable std::mutex mutex_;
    // Starts an hour past the epoch, so a time up to an hour back can be computed without falling
    // below it.
    Mono now_{std::chrono::hours(1)};
    // A multimap, as several sleepers may be due at the same moment.
    std::multimap<Mono, std::shared_ptr<velkaron_platform::notify::Notify>> sleepers_;
};

// A session whose every answer a test sets.
class FakeSession final : public velkarond::daemon::PeerSession {
  public:
    explicit FakeSession(Key32 peer) : peer_(peer) {}

    // Read without the lock: the key is set at construction and never changes.
    Key32 peer_key() const override { return peer_; }
    std::optional<Key32> link_fingerprint() const override { return get(&FakeSession::fingerprint_); }
    bool incoming() const override { return get(&FakeSession::incoming_); }
    Admission admission() const override { return get(&FakeSession::admission_); }
    CarrierKind carrier() const override { return get(&FakeSession::carrier_); }
    bool is_relayed() const override { return get(&FakeSession::relayed_); }
    std::optional<SocketAddr> remote_addr() const override { return get(&FakeSession::addr_); }
    std::optional<velkarond::daemon::PeerIdentity> peer_identity() const override {
        return get(&FakeSession::identity_);
    }
    bool is_closed() const override { return get(&FakeSession::closed_); }
    std::optional<CloseReason> close_reason() const override { return get(&FakeSession::reason_); }
    // Copies the text into closed_with before it is moved into the reason; the other order would
    // record an emptied string. Closing again overwrites both.
    void close(std::string text) override {
        std::lock_guard g(mutex_);
        closed_ = true;
        closed_with = text;
        reason_ = CloseReason::closed_locally(std::move(text));
    }
    // Also counts as closed. The flag lets a test tell it from close(), and closed_with is left
    // alone.
    void abandon() override {
        std::lock_guard g(mutex_);
        closed_ = true;
        abandoned = true;
        reason_ = CloseReason::closed_locally("abandoned");
    }
    void check() override {
        std::lock_guard g(mutex_);
        ++checks;
    }
    // The session's own address unless view_of named another, so two objects can pass for one
    // session.
    const void* identity() const override {
        const void* other = get(&FakeSession::view_of_);
        return other ? other : this;
    }

    // Setters, chained.
    FakeSession& from_peer(bool in = true) { return set(&FakeSession::incoming_, in); }
    // The optional is spelled out because set deduces T from both arguments, and a bare Key32
    // would not match the optional field.
    FakeSession& with_fingerprint(Key32 f) { return set(&FakeSession::fingerprint_, std::optional(f)); }
    FakeSession& admitted(Admission a) { return set(&FakeSession::admission_, a); }
    FakeSession& through_secret(std::uint64_t n) {
        Admission a;
        a.kind = Admission::Kind::Secret;
        a.secret = n;
        return admitted(a);
    }
    FakeSession& to_restore() {
        Admission a;
        a.kind = Admission::Kind::Open;
        return admitted(a);
    }
    FakeSession& over(CarrierKind c) { return set(&FakeSession::carrier_, c); }
    FakeSession& relayed(bool r = true) { return set(&FakeSession::relayed_, r); }
    FakeSession& at(std::optional<SocketAddr> a) { return set(&FakeSession::addr_, a); }
    FakeSession& claims(Key32 person, Key32 device) {
        return set(&FakeSession::identity_, std::optional(velkarond::daemon::PeerIdentity{false, person, device}));
    }
    // A second view of `other`'s session, as two joined dials get.
    FakeSession& view_of(const FakeSession& other) {
        // Takes the other's identity, not its address, so a view of a view leads back to the first
        // session. Only the pointer is kept, so this does not keep the other alive.
        return set(&FakeSession::view_of_, other.identity());
    }
    // Ends the session from outside, so closed_with stays empty. Without a reason it is closed for
    // a cause not known. Both fields change under one lock, so nobody who sees it closed misses
    // the reason.
    FakeSession& closed_by(std::optional<CloseReason> r) {
        std::lock_guard g(mutex_);
        closed_ = true;
        reason_ = std::move(r);
        return *this;
    }

    bool was_closed() const { return is_closed(); }
    std::string closed_with;
    bool abandoned = false;
    int checks = 0;

  private:
    template <class T>
    T get(T FakeSession::*m) const {
        // Returns a copy made under the lock, so the caller never refers to a field that a setter
        // may be changing.
        std::lock_guard g(mutex_);
        return this->*m;
    }
    template <class T>
    FakeSession& set(T FakeSession::*m, T v) {
        std::lock_guard g(mutex_);
        this->*m = std::move(v);
        return *this;
    }

    mutable std::mutex mutex_;
    Key32 peer_;
    std::optional<Key32> fingerprint_;
    bool incoming_ = false;
    Admission admission_;
    CarrierKind carrier_ = CarrierKind::Udp;
    bool relayed_ = false;
    std::optional<SocketAddr> addr_;
    std::optional<velkarond::daemon::PeerIdentity> identity_;
    bool closed_ = false;
    std::optional<CloseReason> reason_;
    const void* view_of_ = nullptr;
};

inline std::shared_ptr<FakeSession> fake(std::uint8_t n) { return std::make_shared<FakeSession>(key(n)); }

// A core that answers from tables a test fills.
class FakeRoster final : public velkarond::daemon::Roster {
  public:
    std::optional<Key32> own_device(const Key32& f) override {
        std::lock_guard g(mutex);
        // Looks in own, the map by fingerprint, which is separate from view.own. A test that needs
        // both answers must fill both.
        if (auto it = own.find(f); it != own.end()) return it->second;
        return std::nullopt;
    }
    bool contact_device(const Key32& person, const Key32& device, const Key32& f) override {
        std::lock_guard g(mutex);
        // Two conditions: the person is among those connecting, and this exact triple is listed.
        // Clearing connecting turns away all contacts without touching their devices.
        return connecting.contains(person) && devices.contains({person, device, f});
    }
    // A session without the peer's link key: the table's third key stands
    // for the X25519 key too.
    bool contact_device_at(const Key32& person, const Key32& device, const Key32& peer) override {
        std::lock_guard g(mutex);
        return connecting.contains(person) && devices.contains({person, device, peer});
    }
    bool self_or_refused(const Key32& person) override {
        // Runs before the lock is taken, so the hook may lock the mutex and change the tables, and
        // the answer below already reflects it. It is emptied first, so it runs once and may set a
        // new hook itself.
        if (during_check) std::exchange(during_check, nullptr)();
        std::lock_guard g(mutex);
        return person == self || refused.contains(person);
    }
    velkarond::daemon::States states() override {
        std::lock_guard g(mutex);
        velkarond::daemon::States s;
        if (has_identity) s.own = std::make_shared<const velkaron_identity::log::IdentityState>();
        return s;
    }
    velkarond::daemon::DialView dial_view() override {
        std::lock_guard g(mutex);
        ++views;
        return view;
    }
    // Shared as the hub's core shares it, while `share` is set: the same
    // view until `view_changes` moves.
    std::shared_ptr<const velkarond::daemon::DialView> shared_dial_view() override {
        std::lock_guard g(mutex);
        // Example: a first view is stored with view_changes at 0. A test that edits view and moves
        // view_changes to 1 gets a new copy, and views goes up by one; without the move, the old
        // copy is handed out again. Earlier holders keep theirs unchanged.
        if (!share || !shared || shared_at != view_changes) {
            ++views;
            shared = std::make_shared<const velkarond::daemon::DialView>(view);
            shared_at = view_changes;
        }
        return shared;
    }
    bool is_own(const Key32& device) override {
        std::lock_guard g(mutex);
        // Asks the dial view, not the own map above.
        return std::ranges::any_of(view.own, [&](const auto& d) { return d.device == device; });
    }
    std::vector<SocketAddr> host_addresses(const Key32&) override { return {}; }
    std::vector<Key32> devices_of(std::span<const Key32> people) override {
        std::lock_guard g(mutex);
        std::vector<Key32> out;
        // Keeps the order of the people asked for. One without an entry adds nothing, and one
        // named twice has their devices listed twice.
        for (const auto& p : people) {
            if (auto it = people_devices.find(p); it != people_devices.end()) {
                out.insert(out.end(), it->second.begin(), it->second.end());
            }
        }
        return out;
    }
    bool shares(const Key32& person, const Key32& label) override {
        std::lock_guard g(mutex);
        return sharing.contains({person, label});
    }
    std::expected<velkarond::daemon::TakenIn, velkarond::Error> take_in(
        const Key32&, std::span<const velkarond::daemon::Bytes>, velkarond::core::Checked,
        const velkarond::daemon::Source&) override {
        std::lock_guard g(mutex);
        // The arguments are ignored: a test counts the calls and sets the result in taken
        // beforehand.
        ++takes;
        return taken;
    }

    // Guards the tables, the results and the counters below.
    std::mutex mutex;
    bool has_identity = true;
    // Run once, the next time the refusals are looked at.
    std::function<void()> during_check;
    std::map<Key32, Key32> own;  // fingerprint -> device key
    std::set<Key32> connecting;
    std::set<std::tuple<Key32, Key32, Key32>> devices;  // person, device, fingerprint or X25519 key
    std::set<Key32> refused;
    Key32 self = key(0xee);
    velkarond::daemon::DialView view;
    std::map<Key32, std::vector<Key32>> people_devices;
    std::set<std::pair<Key32, Key32>> sharing;
    // Starts as a success holding an empty TakenIn; a test assigns an error to make take_in fail.
    std::expected<velkarond::daemon::TakenIn, velkarond::Error> taken;
    int takes = 0;
    // Counts views built, by dial_view and shared_dial_view together, so a shared view handed out
    // again does not add to it.
    int views = 0;
    // While false, shared_dial_view builds a new view at every call.
    bool share = false;
    int view_changes = 0;
    int shared_at = 0;
    std::shared_ptr<const velkarond::daemon::DialView> shared;
};

}  // namespace
