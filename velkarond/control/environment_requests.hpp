#pragma once
// The handlers of "router" and "network": the port-mapping switch and
// record, and the user's answer whether this network is theirs.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

template <>
struct Handler<velkaron_interface::table::RouterArgs> {
    static Answer answer(velkaron_interface::table::RouterArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::NetworkArgs> {
    static Answer answer(velkaron_interface::table::NetworkArgs, const Hub&);
};

}  // namespace velkarond::control::typed
