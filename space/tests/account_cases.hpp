#pragma once
// The account space kind, and op lists written as braced lists, for the account tests.

#include <initializer_list>

#include "space/account.hpp"
#include "space/numbers.hpp"

namespace {

inline const velkaron_space::entry::NodeKind ACCOUNT =
    velkaron_space::entry::NodeKind::uint(velkaron_space::numbers::space_kind::ACCOUNT);

inline velkaron_space::account::Ops ops_of(
    std::initializer_list<velkaron_space::entry::SpaceOp> ops) {
    return velkaron_space::account::Ops(ops);
}

}  // namespace
