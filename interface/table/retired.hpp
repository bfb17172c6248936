#pragma once
// The field lists kept in the entry of the request that is no longer answered.

#include "interface/typed/record.hpp"

namespace velkaron_interface::table {

#define VELKARON_RECOVER_KEEP_SUCCESSION_ARGS(F) \
    F(1, id, text, optional)                     \
    F(2, keep, boolean, optional)
VELKARON_TABLE(RecoverKeepSuccessionArgs, VELKARON_RECOVER_KEEP_SUCCESSION_ARGS)

#define VELKARON_RECOVER_KEEP_SUCCESSION_REPLY(F) \
    F(2, answered, uint, required)                \
    F(3, kept, boolean, required)
VELKARON_TABLE(RecoverKeepSuccessionReply, VELKARON_RECOVER_KEEP_SUCCESSION_REPLY)

}  // namespace velkaron_interface::table
