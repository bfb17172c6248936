#pragma once
// The account space kind, and op lists written as braced lists, for the account tests.

#include <initializer_list>

#include "space/account.hpp"

namespace {

inline const velkaron_space::entry::NodeKind ACCOUNT = velkaron_space::entry::NodeKind::uint(1);

inline velkaron_space::account::Ops ops_of(
    std::initializer_list<velkaron_space::entry::SpaceOp> ops) {
    return velkaron_space::account::Ops(ops);
}

}  // namespace
