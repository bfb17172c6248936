#pragma once
// The memory of rendezvous, one value per daemon instance: the contacts in
// use (kept across restarts in in-use.json) and learned, whom this device
// looks for and what each look did, and the working tables of the asking and
// serving sides. Every table has its own lock, held for a few operations and
// never across a wait; no operation holds two, except `may_try_nearby`
// (the tried lock, then the tries lock). Ages and limits follow the
// monotonic clock of the injected clock, saved and shown times its wall
// clock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/channel.hpp"
#include "platform/notify.hpp"
#include "velkarond/hub/env.hpp"
#include "velkarond/hub/locked.hpp"
#include "velkarond/net/requests_handlers.hpp"
#include "velkarond/peers/peer_clock.hpp"
#include "velkarond/rendezvous/host_share.hpp"
#include "velkarond/rendezvous/near.hpp"
#include "velkarond/rendezvous/reach_links.hpp"
#include "velkarond/rendezvous/trail.hpp"

namespace velkarond::rendezvous {

using Mono = daemon::PeerClock::Mono;
using Duration = daemon::PeerClock::Duration;

// A present device: its link key, session and the addresses it reported.
using Presence = Present;

// A held lock with the table behind it.
using daemon::Locked;

// One table behind its own mutex.
template <class T>
class Table {
  public:
    Locked<T> lock() { return Locked<T>(mutex_, value_); }

  private:
    std::mutex mutex_;
    T value_{};
};

template <class T>
Locked<T> lock(Table<T>& table) {
    return table.lock();
}

// Whole seconds of a duration, 0 when negative.
std::uint64_t whole_secs(Duration d);

// The in-use period: VELKARON_TEST_IN_USE_SECS as a decimal number of
// seconds (one leading "+" allowed), else 600 s. Read afresh at each use.
std::uint64_t in_use_secs(const Env& env);
// The same period, as far as a duration holds it.
Duration in_use_for(const Env& env);

// Wall-clock Unix seconds, 0 before 1970.
std::uint64_t unix_now();
std::uint64_t unix_secs(daemon::PeerClock::Wall wall);
std::uint64_t unix_ms(daemon::PeerClock::Wall wall);
// "1 device", "0 devices", "2 devices".
std::string plural(std::uint64_t n, std::string_view word);

// An in-use mark: when the contact was last used, and the Unix second of
// that use as saved.
struct InUse {
    Mono at{};
    std::uint64_t saved = 0;
};

// (link key of the device answering, whether it knows the holder).
using TokenAnswer = std::pair<Key32, bool>;
using AnswerChannel = velkaron_platform::channel::UnboundedSender<TokenAnswer>;

// Token connects in progress, by the looking holder's link key.
struct Waiting {
    std::uint64_t next = 0;
    std::map<Key32, std::vector<std::pair<std::uint64_t, AnswerChannel>>> by_key;
};

// A device being met right now at these addresses.
struct Meeting {
    Key32 device{};
    std::vector<SocketAddr> addresses;
    bool operator==(const Meeting&) const = default;
};

// A session kept open to a host while a relay through it is in use, and the
// person reached through it; the kept one is a user of the shared session.
// One is kept for each person relayed through the host: they share the one
// session, and it stays open while any of them still needs it.
struct HostSession {
    SessionRef session;
    Key32 person{};
    std::shared_ptr<HostVisit> visit;
};

// A relay this device carries: the asker's link key, the other end's, and
// the mailbox token it was opened under where a token let it open, whose
// end ends the relay too.
struct RelayEnds {
    Key32 asker{};
    Key32 other{};
    std::optional<Token16> token;
    bool operator==(const RelayEnds&) const = default;
};

class Rendezvous;

// Held while a person is looked for; dropping it ends the look.
class Looking {
  public:
    Looking(std::shared_ptr<Rendezvous> state, Key32 key) : state_(std::move(state)), key_(key) {}
    Looking(Looking&& other) noexcept = default;
    Looking& operator=(Looking&&) = delete;
    Looking(const Looking&) = delete;
    ~Looking();
    const Key32& key() const { return key_; }

  private:
    std::shared_ptr<Rendezvous> state_;
    Key32 key_;
};

class Rendezvous : public std::enable_shared_from_this<Rendezvous> {
  public:
    Rendezvous(std::filesystem::path path, daemon::PeerClock& clock, const Env& env);
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;

    // The state of in-use.json at the path; a file that is missing or does
    // not read gives an empty state. Never fails.
    static std::shared_ptr<Rendezvous> load(std::filesystem::path path,
                                            daemon::PeerClock& clock = daemon::system_clock(),
                                            const Env& env = Env::system());
    // Writes in-use.json; a failure is logged, and whether it was written.
    bool save();

    // The contact is in use now; a contact not used within 30 s is queued
    // for dialling, and the file is written when the saved second is a
    // minute old.
    void use_contact(const Key32& id);
    // Learns contact identities; new ones are in use at once, saved and
    // queued for dialling.
    void knows(std::span<const Key32> ids);
    template <std::ranges::input_range R>
    void knows(R&& ids) {
        std::vector<Key32> list(std::ranges::begin(ids), std::ranges::end(ids));
        knows(std::span<const Key32>(list));
    }
    bool in_use(const Key32& id);
    std::optional<Duration> in_use_left(const Key32& id);
    std::map<Key32, Mono> used_at();
    // Moves on whenever a mark is set, after it is: what `used_at` gives is
    // unchanged while this is.
    std::uint64_t marks_version() const { return marks_version_.load(std::memory_order_acquire); }
    // The contacts to dial at once, leaving none; and their wake-up, which
    // keeps one permit while nobody waits.
    std::set<Key32> take_dial_now();
    velkaron_platform::notify::Notify dial_wake;

    void suspect(const Key32& link_key);
    void opened(const Key32& link_key);
    bool is_suspect(const Key32& link_key);

    // Marks the person as looked for; none when a look runs already.
    std::optional<Looking> look_for(const Key32& key);
    void look_begins(const Key32& key, std::string text);
    // The time since the last look began (none without one), and whether a
    // look runs now.
    std::pair<std::optional<Duration>, bool> looked(const Key32& key);
    void step(const Key32& key, std::uint8_t mark, std::string text);
    void event(const Key32& key, bool opened, std::string text);
    void nearby_step(const Key32& key, std::uint8_t mark, std::string text);
    Trail trail(const Key32& key);

    // A host session is held for the host and is still open.
    bool holds(const Key32& host_link_key);

    // Whether a device of the person found nearby may be tried now: not
    // twice at one place within 10 s, and (unless `free`) at most 3 tries a
    // minute by one medium.
    bool may_try_nearby(const Key32& person, std::uint8_t medium, const std::string& place, bool free);

    daemon::PeerClock& clock() const { return clock_; }
    const Env& env() const { return env_; }
    const std::filesystem::path& path() const { return path_; }

    // ---- working tables of the asking and serving sides ----
    Table<std::set<Key32>> looking;
    Table<std::map<Key32, Mono>> looks;
    // Helper's link key → when this device last presented to it.
    Table<std::map<Key32, Mono>> presented;
    Table<std::optional<Mono>> last_ask;
    Table<std::vector<Meeting>> meetings;
    // The own presence table (and the host presence table beside it).
    std::shared_ptr<PresenceTables> presences = std::make_shared<PresenceTables>();
    // Relay id → its two ends and the token it was opened under.
    Table<std::map<std::uint32_t, RelayEnds>> relays;
    Table<Waiting> waiting;
    // (holder's link key, introduced device's link key) → when.
    Table<std::map<std::pair<Key32, Key32>, Mono>> introduced;
    // (token, holder's link key) → the last token connect.
    Table<std::map<std::pair<Token16, Key32>, Mono>> holder_asks;
    // (host link key, person) → the session kept for relays to that person.
    Table<std::map<std::pair<Key32, Key32>, HostSession>> host_sessions;
    // Host link key → the one session with that host that visits share.
    Table<std::map<Key32, HostShare>> host_shares;
    // Contact identity → its last incoming notice that started an attempt.
    Table<std::map<Key32, Mono>> contact_asks;
    Table<std::set<std::pair<Key32, std::uint8_t>>> nearby_going;
    // Where a person's device was reached nearby, the last 64.
    static constexpr std::size_t max_nearby_worked = 64;
    Table<std::deque<std::pair<Key32, std::string>>> nearby_worked;

    // Reaching: what it asks of the known devices, hosting and the mailbox,
    // bound at the hub's start.
    Links links;

  private:
    Mono now() const { return clock_.mono(); }
    std::uint64_t seconds_since(Mono then) const;
    void queue_dial(std::span<const Key32> ids);

    const std::filesystem::path path_;
    // One save at a time: saves write one temporary file and rename it, and
    // two at once truncate each other's file and fail to rename. Taken
    // before the tables' locks, which a save takes one at a time inside it.
    std::mutex save_mutex_;
    daemon::PeerClock& clock_;
    const Env env_;
    Table<std::map<Key32, InUse>> in_use_;
    std::atomic<std::uint64_t> marks_version_{0};
    Table<std::set<Key32>> known_;
    Table<std::map<Key32, Mono>> recent_;
    Table<std::set<Key32>> dial_now_;
    Table<std::set<Key32>> suspects_;
    Table<std::map<Key32, Trail>> trails_;
    Table<std::map<std::pair<Key32, std::string>, Mono>> nearby_tried_;
    Table<std::map<std::pair<Key32, std::uint8_t>, std::deque<Mono>>> nearby_tries_;
};

}  // namespace velkarond::rendezvous
