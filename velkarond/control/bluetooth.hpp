#pragma once
// The handler of "bluetooth": the Bluetooth status, or the mode set.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

template <>
struct Handler<velkaron_interface::table::BluetoothArgs> {
    static Answer answer(velkaron_interface::table::BluetoothArgs, const Hub&);
};

}  // namespace velkarond::control::typed
