#pragma once
// The handlers of "recovery-sheet", "restore-from-host", "host" and
// "host-off": this device as its person's host, its sheet, and restoring
// an identity through such a host.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

template <>
struct Handler<velkaron_interface::table::RecoverySheetArgs> {
    static Answer answer(velkaron_interface::table::RecoverySheetArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::RestoreFromHostArgs> {
    static Answer answer(velkaron_interface::table::RestoreFromHostArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::HostArgs> {
    static Answer answer(velkaron_interface::table::HostArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::HostOffArgs> {
    static Answer answer(velkaron_interface::table::HostOffArgs, const Hub&);
};

}  // namespace velkarond::control::typed
