#pragma once
// The handler of "hello": the interface level and this build's version.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

template <>
struct Handler<velkaron_interface::table::HelloArgs> {
    static Answer answer(velkaron_interface::table::HelloArgs, const Hub&);
};

}  // namespace velkarond::control::typed
