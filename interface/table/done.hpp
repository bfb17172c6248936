#pragma once
// The reply of every request that only succeeds or fails.

#include "interface/typed/record.hpp"

namespace velkaron_interface::table {

#define VELKARON_NO_FIELDS(F)
VELKARON_RECORD(Done, VELKARON_NO_FIELDS)

}  // namespace velkaron_interface::table
