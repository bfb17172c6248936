#pragma once
// The kinds of the spaces the tests make.

#include "space/entry.hpp"
#include "space/numbers.hpp"

namespace velkaron_space::testing {

inline const entry::NodeKind FILES = entry::NodeKind::uint(numbers::space_kind::FILES);
inline const entry::NodeKind RELATIONSHIP =
    entry::NodeKind::uint(numbers::space_kind::RELATIONSHIP);
inline const entry::NodeKind GROUP = entry::NodeKind::uint(numbers::space_kind::GROUP);

}  // namespace velkaron_space::testing
