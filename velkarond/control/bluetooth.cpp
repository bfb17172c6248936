/*
 * Answers the Bluetooth request in one of two ways. With a mode, the word is parsed and set
 * without suspending; without one, the state is checked, which may suspend. Both ways end in the
 * same shown state, which reply_of turns field by field into the reply, so the client reads one
 * shape after a change and after a question.
 */
#include "velkarond/control/bluetooth.hpp"

#include <utility>

#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace {

namespace table = velkaron_interface::table;

table::BluetoothReply reply_of(table::BluetoothShown s) {
    table::BluetoothReply out;
    out.available = s.available;
    out.channels_in = s.channels_in;
    out.error = std::move(s.error);
    out.mode = std::move(s.mode);
    out.on = s.on;
    out.psm = s.psm;
    out.radio = std::move(s.radio);
    out.recognized = s.recognized;
    out.seen = s.seen;
    out.why_not = std::move(s.why_not);
    out.windows = s.windows;
    out.too_old = s.too_old;
    return out;
}

}  // namespace

Answer Handler<table::BluetoothArgs>::answer(table::BluetoothArgs args, const Hub& hub) {
    table::BluetoothShown shown;
    if (args.mode) {
        const auto mode = bluetooth::parse_mode(*args.mode);
        // An unknown word ends here, before bluetooth::set runs, so the mode in force stays as it
        // was.
        if (!mode) co_return std::unexpected(Failure("Bluetooth is `off`, `open` or `always`"));
        auto set = bluetooth::set(hub, *mode);
        if (!set) co_return std::unexpected(Failure::of(set.error()));
        shown = std::move(*set);
    } else {
        shown = co_await bluetooth::check(hub);
    }
    co_return velkaron_interface::typed::reply_body(table::BLUETOOTH_NOW.name, reply_of(std::move(shown)));
}

}  // namespace velkarond::control::typed
