#pragma once
// The request table `REQUESTS`, its constants and the binding of every argument type to its
// request, and the program table `PROGRAM`. It needs every record type of every area.

#include "interface/table/applications.hpp"
#include "interface/table/calls.hpp"
#include "interface/table/contacts.hpp"
#include "interface/table/daemon.hpp"
#include "interface/table/done.hpp"
#include "interface/table/files.hpp"
#include "interface/table/groups.hpp"
#include "interface/table/guardians.hpp"
#include "interface/table/index.hpp"
#include "interface/table/inspection.hpp"
#include "interface/table/network.hpp"
#include "interface/table/retired.hpp"
#include "interface/typed/ask.hpp"

namespace velkaron_interface::table {

VELKARON_RECORD(NoArgs, VELKARON_NO_FIELDS)

VELKARON_REQUEST_TABLE(REQUESTS, VELKARON_TABLE_REQUESTS)
VELKARON_REQUEST_ASKS(VELKARON_TABLE_REQUESTS)

VELKARON_REQUEST_TABLE(PROGRAM, VELKARON_TABLE_PROGRAM)

// Every argument type reads and writes through its request.
template <class A>
using Ask = typed::Ask<A>;

}  // namespace velkaron_interface::table
