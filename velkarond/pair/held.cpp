#include "velkarond/pair/held.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/clipboard/clipboard.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/pair/pair.hpp"

namespace velkarond::discovery_state {

namespace {

struct Entry {
    std::weak_ptr<const daemon::Daemon> hub;
    std::shared_ptr<Held> held;
};

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}

std::map<const daemon::Daemon*, Entry>& table() {
    static std::map<const daemon::Daemon*, Entry> t;
    return t;
}

}  // namespace

Held& of(const daemon::Daemon& hub) {
    std::lock_guard g(table_mutex());
    auto& t = table();
    auto it = t.find(&hub);
    // A hub at an address where a gone one stood gets a state of its own.
    if (it != t.end() && it->second.hub.expired() && !hub.weak_from_this().expired()) {
        t.erase(it);
        it = t.end();
    }
    if (it != t.end()) return *it->second.held;
    std::erase_if(t, [](const auto& e) { return e.second.hub.expired(); });
    auto held = std::make_shared<Held>();
    held->clipboard = std::make_shared<clipboard::Board>();
    held->bluetooth = std::make_shared<bluetooth::Bluetooth>();
    held->pairing = std::make_shared<pair::Pairing>();
    auto& e = t[&hub];
    e.hub = hub.weak_from_this();
    e.held = std::move(held);
    return *e.held;
}

}  // namespace velkarond::discovery_state
