// The watch stream: the reply, the events kept for a window, one "changed"
// event with the counter's value, then every event and, at most every
// 100 ms, one "changed" event for all changes since the last.

#include <chrono>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "interface/request.hpp"
#include "platform/timer.hpp"
#include "velkarond/control/streams.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control {

namespace {

using namespace std::chrono_literals;
namespace table = velkaron_interface::table;
namespace broadcast = velkaron_platform::broadcast;

// Changes made while this runs are covered by one "changed" event.
constexpr auto COALESCE = 100ms;

// The Bluetooth service counts the windows open too, and is woken at each
// change of the count.
struct BluetoothWindow {
    explicit BluetoothWindow(daemon::Daemon& h) : hub(h) {
        ++hub.bluetooth_windows;
        hub.bluetooth_wake.notify_one();
    }
    ~BluetoothWindow() {
        --hub.bluetooth_windows;
        hub.bluetooth_wake.notify_one();
    }
    BluetoothWindow(const BluetoothWindow&) = delete;
    BluetoothWindow& operator=(const BluetoothWindow&) = delete;
    daemon::Daemon& hub;
};

}  // namespace

asio::awaitable<void> watch(transport::Halves halves, typed::Hub hub, table::WatchArgs args) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<BluetoothWindow> bluetooth;
    std::optional<daemon::Watching> window;
    std::optional<broadcast::Receiver<table::Event>> own;
    std::vector<table::Event> kept;
    if (args.window.value_or(false)) {
        bluetooth.emplace(*hub);
        window.emplace(hub->window());
        kept = std::move(window->kept);
    } else {
        own.emplace(hub->events.subscribe());
    }
    auto& events = window ? window->events : *own;

    auto& writer = halves.writer;
    if (!co_await writer.send(velkaron_interface::typed::reply_body(table::WATCH.name,
                                                                     table::Done{})))
        co_return;
    auto changes = hub->changes.subscribe();
    auto stop = hub->stopping.subscribe();
    for (const auto& event : kept)
        if (!co_await writer.send(event.message())) co_return;
    kept.clear();

    // What is ready is taken without waiting; the wait itself races copies
    // of the receivers, so that a branch that loses the race takes nothing
    // from the stream's own.
    for (bool send_changed = true;;) {
        if (send_changed) {
            const auto seq = changes.get_and_update();
            if (!co_await writer.send(velkaron_interface::event_message(table::EVENT_CHANGED, seq)))
                co_return;
            send_changed = false;
        }
        if (stop.has_changed()) co_return;
        if (changes.has_changed()) {
            co_await velkaron_platform::timer::sleep(COALESCE);
            send_changed = true;
            continue;
        }
        if (auto event = events.try_recv()) {
            if (!co_await writer.send(event->message())) co_return;
            continue;
        } else if (event.error() == broadcast::TryRecvError::Closed) {
            co_return;
        } else if (event.error() == broadcast::TryRecvError::Lagged) {
            continue;
        }
        auto woken = co_await (moves(changes) || arrives(events) || moves(stop) ||
                               halves.reader.recv());
        switch (woken.index()) {
            case 0:
                if (!std::get<0>(woken)) co_return;  // the counter's channel closed
                break;
            case 1:
                break;
            case 2:
                co_return;
            default: {
                // Requests on a watch connection are dropped unread.
                const auto& item = std::get<3>(woken);
                if (!std::holds_alternative<Bytes>(item) &&
                    !std::holds_alternative<transport::TooLarge>(item))
                    co_return;
                break;
            }
        }
    }
}

}  // namespace velkarond::control
