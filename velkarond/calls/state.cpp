/*
 * Moves the current call through its later states and records how it ended. `forget` takes the
 * call out of the slot under the slot's lock and passes it to `finished`, which stops its tasks,
 * stores the record and notifies the client with no slot lock held. That order matters because
 * `finished` may take the core lock, which must not be held together with the slot or the group
 * table.
 */
#include "velkarond/calls/state.hpp"

#include <algorithm>
#include <chrono>

#include "encoding/text.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::calls {

namespace call_state {

std::uint64_t unix_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Short short_of(const Key32& who) {
    Short s;
    std::copy_n(who.begin(), s.size(), s.begin());
    return s;
}

}  // namespace call_state

// Search and insert share one lock, so of two threads bringing the same new id only one gets
// false. A repeat does not move an id to the back; its age counts from first sight.
bool remember(Recent& list, const CallId& id) {
    std::lock_guard g(list.mutex);
    if (std::find(list.ids.begin(), list.ids.end(), id) != list.ids.end()) return true;
    list.ids.push_back(id);
    if (list.ids.size() > Recent::most) list.ids.pop_front();
    return false;
}

velkaron_interface::table::CallEnded ended_record(const Call& call, End reason, std::uint64_t at) {
    velkaron_interface::table::CallEnded e;
    if (call.group) e.group = call.key;
    e.how = std::string(end_text(reason));
    e.id = call.id;
    e.name = call.name;
    e.who = call_state::short_of(call.who);
    e.at = at;
    return e;
}

void finished(daemon::Daemon& hub, Call& call, End reason) {
    call.ended.send(true);
    const auto at = call_state::unix_ms();
    auto record = ended_record(call, reason, at);
    if (hub.calls) last_ended(*hub.calls, [&](auto& slot) { slot = record; });
    if (call.group) {
        using velkaron_encoding::text::hex;
        const auto who = call_state::short_of(call.who);
        core::succession::LastCall note{hex(call.id), hex(who), call.name, record.how, at};
        // Filled under the core lock but written after it is released, so the lock is not held for
        // the write.
        std::optional<core::NotesSave> save;
        {
            assert(held::slot == 0 && held::table == 0 && "the core lock under a calls lock");
            held::Mark mark(held::core);
            auto core = hub.core();
            if (core->note_last_call(call.key, std::move(note))) {
                auto holder = core->holders.find(core->current(call.key));
                if (holder != core->holders.end()) save = holder->second.notes_to_save();
            }
        }
        if (save) save->write_later();
    }
    hub.bump();
}

void forget(daemon::Daemon& hub, const CallId& id, End reason) {
    if (!hub.calls) return;
    auto taken = lock(*hub.calls, [&](std::optional<Call>& slot) -> std::optional<Call> {
        // The id check keeps a late ending of an earlier call from removing the one that followed
        // it.
        if (!slot || slot->id != id) return std::nullopt;
        auto out = std::move(slot);
        // Needed because a moved-from optional still holds a value; without the reset the slot
        // would look occupied.
        slot.reset();
        return out;
    });
    if (taken) finished(hub, *taken, reason);
}

void live_now(daemon::Daemon& hub, const CallId& id) {
    if (!hub.calls) return;
    const bool changed = lock(*hub.calls, [&](std::optional<Call>& slot) {
        // A repeated call finds the state already live, so `live_since` keeps its first time and
        // the client is not told again.
        if (!slot || slot->id != id || slot->state != State::calling) return false;
        slot->state = State::live;
        slot->live_since = mesh::Clock::now();
        return true;
    });
    if (changed) hub.bump();
}

std::size_t carried(Service& service) {
    return groups(service, [](const GroupTable& table) {
        return static_cast<std::size_t>(std::count_if(table.begin(), table.end(), [](const auto& e) {
            return !e.second.tree.own && !e.second.switch_to;
        }));
    });
}

std::map<mesh::Id, mesh::DeviceKey> device_keys(Service& service, const Key32& group) {
    // Without the callback the result is an empty map, the same as for a group with no devices.
    if (!service.member_devices) return {};
    return device_keys(service.member_devices(group));
}

}  // namespace velkarond::calls
