#pragma once
// The request table `REQUESTS`, its constants and the binding of every argument type to its
// request, and the program table `PROGRAM`. It needs every record type of every area.

#include "interface/table/done.hpp"
#include "interface/table/index.hpp"
#include "interface/table/retired.hpp"
#include "interface/typed/ask.hpp"

namespace velkaron_interface::table {

VELKARON_RECORD(NoArgs, VELKARON_NO_FIELDS)

VELKARON_REQUEST_TABLE(REQUESTS, VELKARON_TABLE_REQUESTS)
VELKARON_REQUEST_ASKS(VELKARON_TABLE_REQUESTS)

VELKARON_REQUEST_TABLE(PROGRAM, VELKARON_TABLE_PROGRAM)

}  // namespace velkaron_interface::table
