#pragma once
// The handlers of "recovery-sheet", "restore-from-host", "host" and
// "host-off": this device as its person's host, its sheet, and restoring
// an identity through such a host; and of "host-offer", "host-accept",
// "host-end" and "hosting": hostings between this person and contacts.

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

template <>
struct Handler<velkaron_interface::table::HostOfferArgs> {
    static Answer answer(velkaron_interface::table::HostOfferArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::HostAcceptArgs> {
    static Answer answer(velkaron_interface::table::HostAcceptArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::HostEndArgs> {
    static Answer answer(velkaron_interface::table::HostEndArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::HostingArgs> {
    static Answer answer(velkaron_interface::table::HostingArgs, const Hub&);
};

}  // namespace velkarond::control::typed
