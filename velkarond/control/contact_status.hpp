#pragma once
// The handler of "contact-status": how this device reaches one contact,
// after looking for them or trying their devices at an address when asked.

#include "interface/table/contacts.hpp"
#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

template <>
struct Handler<velkaron_interface::table::ContactStatusArgs> {
    static Answer answer(velkaron_interface::table::ContactStatusArgs, const Hub&);
};

}  // namespace velkarond::control::typed
