// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/held.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "velkarond/guardians/guardians_log.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/reach.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::guardians {

// Taken only briefly by `Dialing`, on entry and on exit, and not held while a dial is waiting.
std::mutex DIALING_MUTEX;
std::set<Key32> DIALING;

OneTask& held_tasks() {
    static OneTask tasks;
    return tasks;
}

// Finds the contact and the copies under the core lock, then releases it before asking for
// sessions or spawning anything. A space that is no contact's relationship, or a contact without
// held copies, ends here.
void held_named(const std::shared_ptr<daemon::Daemon>& hub, const Key32& space) {
    std::optional<Key32> contact;
    std::vector<Key32> held;
    {
        auto core = hub->core();
        for (const auto& c : core->contacts()) {
            if (c.relationship != space) continue;
            contact = c.identity;
            held = core->held_taken(c.identity);
            break;
        }
    }
    if (!contact || held.empty() || !hub->sessions) return;
    auto [as_contact, inviting] = hub->sessions->contact_and_inviting(*contact);
    // One session as a contact is enough: every held copy is synced, and the invitation sessions
    // are left alone.
    if (!as_contact.empty()) {
        for (const auto& id : held) sync_once(held_tasks(), hub, *contact, id);
        return;
    }
    for (auto& session : inviting) {
        (void)hub->runtime.spawn([hub, c = *contact, session = std::move(session)]() mutable {
            // The arguments are passed by value into the coroutine's own frame, so it does not
            // depend on this lambda's captures.
            return replace_session(std::move(hub), c, std::move(session));
        });
    }
}

// Collects the relationships first and calls `held_named` after the block, because that takes the
// core lock itself.
void held_missing(const std::shared_ptr<daemon::Daemon>& hub, const std::set<Key32>& people) {
    std::vector<Key32> relationships;
    {
        auto core = hub->core();
        for (const auto& person : people) {
            const auto held = core->held_taken(person);
            const auto empty = [&](const Key32& id) {
                const auto it = core->holders.find(id);
                return it == core->holders.end() || it->second.ids.size() == 0;
            };
            // One empty copy is enough to go on: of two copies with 0 and 40 ids, the first
            // decides. A person with no held copies is skipped here as well.
            if (std::ranges::none_of(held, empty)) continue;
            for (const auto& c : core->contacts()) {
                if (c.identity == person && !c.marker) {
                    relationships.push_back(c.relationship);
                    break;
                }
            }
        }
    }
    for (const auto& r : relationships) held_named(hub, r);
}

namespace held_cpp {

// Holds one device's place in DIALING for as long as it lives.
class Dialing {
  public:
    explicit Dialing(const Key32& device) : device_(device) {
        std::lock_guard held(DIALING_MUTEX);
        // The insert tells whether the device was free; of two tasks for one device only the first
        // gets true.
        taken_ = DIALING.insert(device).second;
    }
    ~Dialing() {
        // A guard that did not get the place must not erase the entry of the one that did.
        if (!taken_) return;
        std::lock_guard held(DIALING_MUTEX);
        DIALING.erase(device_);
    }
    // A copy would give the place back while the first guard still counts on it.
    Dialing(const Dialing&) = delete;
    Dialing& operator=(const Dialing&) = delete;
    bool taken() const { return taken_; }

  private:
    Key32 device_;
    bool taken_ = false;
};

}  // namespace held_cpp

asio::awaitable<void> replace_session(std::shared_ptr<daemon::Daemon> hub, Key32 contact,
                                      daemon::SessionRef session) {
    const Key32 device = session->peer_key();
    // Lives in the coroutine frame, so the place is kept across the wait below and given back on
    // every way out.
    const held_cpp::Dialing dialing(device);
    if (!dialing.taken()) co_return;
    const auto addr = session->remote_addr();
    if (!addr) co_return;
    const auto known = rendezvous::contact_device(*hub, contact, device);
    if (!known) co_return;
    auto got = co_await rendezvous::connect_at(*hub, *addr, known->second);
    if (!got) {
        log().debug("a session as contacts with {}: {}", core::short_(contact), got.error().display());
        co_return;
    }
    hub->sessions->on_session(std::move(*got));
}

}  // namespace velkarond::guardians
