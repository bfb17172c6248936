#pragma once
// The hub's call state, each part reached only by running a callable under
// its own lock: the one-call slot, the group-call table and the last ended
// call. A debug build stops when a thread holds the slot and the table
// together, or either with the core lock.

#include <cassert>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include "velkarond/control/calls.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

namespace held {
inline thread_local int slot = 0;
inline thread_local int table = 0;
inline thread_local int core = 0;

// Marks one of the three held by this thread while it lives.
class Mark {
  public:
    explicit Mark(int& count) : count_(count) { ++count_; }
    ~Mark() { --count_; }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

  private:
    int& count_;
};
}  // namespace held

using GroupTable = std::map<CallId, Group>;

template <class F>
decltype(auto) lock(Service& service, F&& f) {
    assert(held::table == 0 && held::core == 0 && "the call slot with the group table or the core");
    held::Mark mark(held::slot);
    std::lock_guard g(service.call_mutex);
    return std::forward<F>(f)(service.call);
}

template <class F>
decltype(auto) groups(Service& service, F&& f) {
    assert(held::slot == 0 && held::core == 0 && "the group table with the call slot or the core");
    held::Mark mark(held::table);
    std::lock_guard g(service.groups_mutex);
    return std::forward<F>(f)(service.group_calls);
}

template <class F>
decltype(auto) last_ended(Service& service, F&& f) {
    std::lock_guard g(service.ended_mutex);
    return std::forward<F>(f)(service.last_ended);
}

// Whether the id was in the list; a new one is kept, the oldest of 65 dropped.
bool remember(Recent& list, const CallId& id);

// The call, out of the slot already, ends with this reason: its tasks stop,
// it becomes the last ended call and, for a group, the group's last call
// note; the client is told.
void finished(daemon::Daemon& hub, Call& call, End reason);
// The current call out of the slot and finished, when it has this id.
void forget(daemon::Daemon& hub, const CallId& id, End reason);
// The current call live now, when it has this id and was calling.
void live_now(daemon::Daemon& hub, const CallId& id);
// Group calls carried for others only.
std::size_t carried(Service& service);
std::map<mesh::Id, mesh::DeviceKey> device_keys(Service& service, const Key32& group);

// The ended record of a call, at a time in Unix milliseconds.
velkaron_interface::table::CallEnded ended_record(const Call& call, End reason, std::uint64_t at);

}  // namespace velkarond::calls
