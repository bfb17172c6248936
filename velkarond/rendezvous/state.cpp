/*
 * Keeps the marks of contacts in use and the list of known contacts, saves both to a file, and
 * decides when a contact is queued for dialling or may be tried nearby. Ages are measured on the
 * monotonic clock, which means nothing after a restart, so each mark also carries a wall-clock
 * second from which `load` rebuilds it. Using or learning a contact updates the marks, moves their
 * version, then saves and queues as needed. The locks on the tables are released before `save` is
 * called, because it takes them again itself. The rest records looks and their trails.
 */
#include "velkarond/rendezvous/state.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <sys/stat.h>

#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/net/serve_env.hpp"
#include "velkarond/rendezvous/in_use_file.hpp"

namespace velkarond::rendezvous {

namespace {

using std::chrono::seconds;

constexpr std::uint64_t default_in_use_secs = 600;
// A use whose saved second is younger than this is not saved again.
constexpr std::uint64_t save_after_secs = 60;
// A contact used again within this is not dialled again.
constexpr std::uint64_t redial_after_secs = 30;
constexpr std::uint64_t nearby_spacing_secs = 10;
constexpr std::uint64_t nearby_window_secs = 60;
// Counted for each person and medium within the 60 s window; the fourth try in a window is
// refused.
constexpr std::size_t nearby_tries_a_window = 3;

// A number of seconds as a duration, at most the largest one.
Duration secs_duration(std::uint64_t s) {
    // Compared in whole seconds before converting, because a larger count would overflow
    // `Duration`. `load` takes the maximum returned here as a sign that the age can't be used.
    constexpr auto most = std::chrono::duration_cast<seconds>(Duration::max()).count();
    if (s >= static_cast<std::uint64_t>(most)) return Duration::max();
    return seconds(static_cast<std::int64_t>(s));
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file is not a failure: the insertion then sets the fail bit on `text`, not the bad
    // bit on `in`, and an empty string is returned.
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

}  // namespace

// Fractions are dropped, so 59.9 s counts as 59 and a limit of 60 s is reached only at the full
// 60.
std::uint64_t whole_secs(Duration d) {
    if (d <= Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(d).count());
}

std::uint64_t in_use_secs(const Env& env) {
    return net::test_setting(env, "VELKARON_TEST_IN_USE_SECS").value_or(default_in_use_secs);
}

Duration in_use_for(const Env& env) { return secs_duration(in_use_secs(env)); }

std::uint64_t unix_secs(daemon::PeerClock::Wall wall) {
    const auto s = std::chrono::duration_cast<seconds>(wall.time_since_epoch()).count();
    // A negative count cast to unsigned would wrap to a huge time and make saved marks look
    // ancient.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_ms(daemon::PeerClock::Wall wall) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_now() { return unix_secs(std::chrono::system_clock::now()); }

std::string plural(std::uint64_t n, std::string_view word) {
    std::string out = std::to_string(n) + " " + std::string(word);
    if (n != 1) out += "s";
    return out;
}

Looking::~Looking() {
    // Moving a `Looking` leaves its pointer null, so only the object that holds the look now ends
    // it.
    if (state_) state_->looking.lock()->erase(key_);
}

// The clock is kept by reference and must outlive this object; the environment is copied.
Rendezvous::Rendezvous(std::filesystem::path path, daemon::PeerClock& clock, const Env& env)
    : path_(std::move(path)), clock_(clock), env_(env) {}

std::shared_ptr<Rendezvous> Rendezvous::load(std::filesystem::path path, daemon::PeerClock& clock,
                                             const Env& env) {
    auto state = std::make_shared<Rendezvous>(std::move(path), clock, env);
    const auto text = read_text(state->path_);
    if (!text) return state;
    const auto file = InUseFile::parse(*text);
    state->known_.lock()->insert(file.known.begin(), file.known.end());

    const std::uint64_t u = unix_secs(clock.wall());
    const Mono m = clock.mono();
    const std::uint64_t period = in_use_secs(env);
    auto marks = state->in_use_.lock();
    for (const auto& [id, saved] : file.in_use) {
        // A second in the future, as after the wall clock was set back, is dropped. Otherwise,
        // with a saved second of 1000, a time of 1240 and a period of 600, the age is 240: the
        // mark is set 240 s back on the monotonic clock and has 360 s left.
        if (saved > u) continue;
        const std::uint64_t age = u - saved;
        if (age >= period) continue;
        const Duration back = secs_duration(age);
        // The mark must be a monotonic time the clock can hold.
        if (back == Duration::max() || m.time_since_epoch() < Duration::min() + back) continue;
        (*marks)[id] = InUse{m - back, saved};
    }
    return state;
}

std::uint64_t Rendezvous::seconds_since(Mono then) const { return whole_secs(now() - then); }

bool Rendezvous::save() {
    // Held from reading the tables to the end of the write, so a later save can't be overwritten
    // by an earlier one with older marks.
    std::lock_guard saving(save_mutex_);
    const std::uint64_t period = in_use_secs(env_);
    InUseFile file;
    {
        auto marks = in_use_.lock();
        for (const auto& [id, mark] : *marks) {
            // Lapsed marks are left out of the file but stay in the table.
            if (seconds_since(mark.at) < period) file.in_use.emplace_back(id, mark.saved);
        }
    }
    {
        auto known = known_.lock();
        file.known.assign(known->begin(), known->end());
    }
    const std::string text = file.write();
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = paths::write_private(path_, bytes, S_IRUSR | S_IWUSR); !written) {
        logger("velkarond::rendezvous").debug("saving the contacts in use: {}", written.error().message());
        return false;
    }
    return true;
}

void Rendezvous::queue_dial(std::span<const Key32> ids) {
    if (ids.empty()) return;
    // Inserted before the wake-up, so that whoever wakes finds the ids; one already queued is not
    // queued twice.
    dial_now_.lock()->insert(ids.begin(), ids.end());
    dial_wake.notify_one();
}

void Rendezvous::use_contact(const Key32& id) {
    const std::uint64_t u = unix_secs(clock_.wall());
    std::uint64_t age = 0;
    {
        auto marks = in_use_.lock();
        const auto it = marks->find(id);
        const std::uint64_t p = it == marks->end() ? 0 : it->second.saved;
        // The saved second stays put until it is 60 s old. With 1000 saved, a use at 1030 moves
        // only the monotonic time, and one at 1060 saves 1060. If each use moved it, a contact
        // used every 30 s would never be written again. Without a mark the age counts from 0, so a
        // first use is saved at once.
        age = u > p ? u - p : 0;
        (*marks)[id] = InUse{now(), age < save_after_secs ? p : u};
    }
    // Moved after the mark is set: the other way round, a reader could pair the new version with
    // the old marks and keep them.
    marks_version_.fetch_add(1, std::memory_order_release);
    bool recently = false;
    {
        auto recent = recent_.lock();
        // What remains is younger than 30 s, so presence alone means recently used. The time is
        // renewed at each use: uses 20 s apart queue a dial for the first one only.
        std::erase_if(*recent, [&](const auto& e) { return seconds_since(e.second) >= redial_after_secs; });
        recently = recent->contains(id);
        (*recent)[id] = now();
    }
    if (!recently) queue_dial(std::span(&id, 1));
    if (age >= save_after_secs) (void)save();
}

void Rendezvous::knows(std::span<const Key32> ids) {
    std::vector<Key32> fresh;
    {
        auto known = known_.lock();
        for (const auto& id : ids) {
            // Only ids not known before count as fresh, and a duplicate in the list counts once.
            // The marks of known contacts are not renewed here.
            if (known->insert(id).second) fresh.push_back(id);
        }
    }
    if (fresh.empty()) return;
    {
        const InUse mark{now(), unix_secs(clock_.wall())};
        auto marks = in_use_.lock();
        for (const auto& id : fresh) (*marks)[id] = mark;
    }
    marks_version_.fetch_add(1, std::memory_order_release);
    (void)save();
    queue_dial(fresh);
}

bool Rendezvous::in_use(const Key32& id) {
    const std::uint64_t period = in_use_secs(env_);
    auto marks = in_use_.lock();
    const auto it = marks->find(id);
    return it != marks->end() && seconds_since(it->second.at) < period;
}

std::optional<Duration> Rendezvous::in_use_left(const Key32& id) {
    const Duration period = in_use_for(env_);
    auto marks = in_use_.lock();
    const auto it = marks->find(id);
    if (it == marks->end()) return std::nullopt;
    const Duration age = std::max(Duration::zero(), now() - it->second.at);
    // A lapsed mark gives none, so a returned duration is always above zero: with a period of 600
    // s and a use 240 s ago, 360 s.
    if (age >= period) return std::nullopt;
    return period - age;
}

// Includes lapsed marks, so callers must check the ages themselves.
std::map<Key32, Mono> Rendezvous::used_at() {
    std::map<Key32, Mono> out;
    auto marks = in_use_.lock();
    for (const auto& [id, mark] : *marks) out.emplace(id, mark.at);
    return out;
}

// Swapped for an empty set under one lock, so an id queued meanwhile is either in this batch or in
// the next, never lost.
std::set<Key32> Rendezvous::take_dial_now() { return std::exchange(*dial_now_.lock(), {}); }

// A suspicion has no time limit: it lasts until `opened` clears it.
void Rendezvous::suspect(const Key32& link_key) { suspects_.lock()->insert(link_key); }
void Rendezvous::opened(const Key32& link_key) { suspects_.lock()->erase(link_key); }
bool Rendezvous::is_suspect(const Key32& link_key) { return suspects_.lock()->contains(link_key); }

std::optional<Looking> Rendezvous::look_for(const Key32& key) {
    // The insertion both tests and claims the key under one lock, so of two callers at once only
    // one gets the look.
    if (!looking.lock()->insert(key).second) return std::nullopt;
    return std::optional<Looking>(std::in_place, shared_from_this(), key);
}

// Writes to the trail only; the start time that `looked` reports comes from `looks`, which is not
// set here.
void Rendezvous::look_begins(const Key32& key, std::string text) {
    const auto ms = unix_ms(clock_.wall());
    (*trails_.lock())[key].look_begins(std::move(text), ms);
}

// The two tables are locked one after the other, so the pair is not one snapshot: a look may begin
// or end in between.
std::pair<std::optional<Duration>, bool> Rendezvous::looked(const Key32& key) {
    std::optional<Duration> since;
    {
        auto l = looks.lock();
        if (auto it = l->find(key); it != l->end()) since = std::max(Duration::zero(), now() - it->second);
    }
    return {since, looking.lock()->contains(key)};
}

void Rendezvous::step(const Key32& key, std::uint8_t m, std::string text) {
    const auto ms = unix_ms(clock_.wall());
    (*trails_.lock())[key].step(m, std::move(text), ms);
}

void Rendezvous::event(const Key32& key, bool opened, std::string text) {
    const auto ms = unix_ms(clock_.wall());
    (*trails_.lock())[key].event(opened, std::move(text), ms);
}

void Rendezvous::nearby_step(const Key32& key, std::uint8_t m, std::string text) {
    const auto ms = unix_ms(clock_.wall());
    (*trails_.lock())[key].nearby_step(m, std::move(text), ms);
}

Trail Rendezvous::trail(const Key32& key) {
    auto trails = trails_.lock();
    // Searched rather than indexed, so that asking about an unknown key adds no entry.
    const auto it = trails->find(key);
    return it == trails->end() ? Trail{} : it->second;
}

bool Rendezvous::holds(const Key32& host_link_key) {
    auto held = host_sessions.lock();
    // The map sorts by host first, so one host's entries lie together and the walk ends at the
    // first entry of another.
    for (auto it = held->lower_bound({host_link_key, Key32{}}); it != held->end() && it->first.first == host_link_key;
         ++it) {
        if (it->second.session && !it->second.session->is_closed()) return true;
    }
    return false;
}

// A refusal records nothing, so asking again does not lengthen the wait. A `free` try skips the
// count by medium, but its place is still recorded and spaced.
bool Rendezvous::may_try_nearby(const Key32& person, std::uint8_t medium, const std::string& place,
                                bool free) {
    auto tried = nearby_tried_.lock();
    const std::pair<Key32, std::string> at{person, place};
    if (auto it = tried->find(at); it != tried->end() && seconds_since(it->second) < nearby_spacing_secs)
        return false;
    if (!free) {
        auto tries = nearby_tries_.lock();
        std::erase_if(*tries, [&](const auto& e) {
            // Drops queues whose newest try has left the window; `empty` is tested first because
            // `back` on an empty queue is undefined.
            return e.second.empty() || seconds_since(e.second.back()) >= nearby_window_secs;
        });
        auto& queue = (*tries)[{person, medium}];
        while (!queue.empty() && seconds_since(queue.front()) >= nearby_window_secs) queue.pop_front();
        // With tries at 0, 20 and 40 s at different places, one at 50 s is refused; at 60 s the
        // first has dropped out and a new one fits.
        if (queue.size() >= nearby_tries_a_window) return false;
        queue.push_back(now());
    }
    // Entries past the spacing no longer refuse anything, and dropping them keeps the table small.
    std::erase_if(*tried, [&](const auto& e) { return seconds_since(e.second) >= nearby_spacing_secs; });
    (*tried)[at] = now();
    return true;
}

}  // namespace velkarond::rendezvous
