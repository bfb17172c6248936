#pragma once
// The handlers of "clip-copy" and "clip": copying a text to the person's
// own devices and reading back the clip offered now.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

template <>
struct Handler<velkaron_interface::table::ClipCopyArgs> {
    static Answer answer(velkaron_interface::table::ClipCopyArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::ClipArgs> {
    static Answer answer(velkaron_interface::table::ClipArgs, const Hub&);
};

}  // namespace velkarond::control::typed
