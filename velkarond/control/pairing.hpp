#pragma once
// The handlers of "pair-show", "pair-status" and "pair-type": showing a
// code on a new device, how its pairing stands, and adding a device by code.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

template <>
struct Handler<velkaron_interface::table::PairShowArgs> {
    static Answer answer(velkaron_interface::table::PairShowArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::PairStatusArgs> {
    static Answer answer(velkaron_interface::table::PairStatusArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::PairTypeArgs> {
    static Answer answer(velkaron_interface::table::PairTypeArgs, const Hub&);
};

}  // namespace velkarond::control::typed
