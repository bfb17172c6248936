#pragma once
// Taking up an invitation answered to a client: a refusal that asks whom a
// recovery invitation is for keeps its own kind.

#include <variant>

#include "velkarond/contacts/needs_for.hpp"
#include "velkarond/control/failure.hpp"

namespace velkarond::control {

inline Failure failure_of(const contacts::AcceptFailure& failure) {
    if (const auto* needs = std::get_if<contacts::NeedsFor>(&failure)) return Failure(needs->text, Failure::Kind::NeedsFor);
    return Failure::of(std::get<Error>(failure));
}

}  // namespace velkarond::control
