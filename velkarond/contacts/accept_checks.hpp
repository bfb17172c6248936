#pragma once
// The checks before an invitation is dialled, in their order: what is
// refused, what a recovery invitation becomes, and the flags it is taken
// up with. Nothing is sent or written.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "contact/invitation.hpp"
#include "space/account.hpp"
#include "velkarond/contacts/needs_for.hpp"

namespace velkarond::contacts {

using velkaron_contact::invitation::Invitation;
using velkaron_space::account::Met;

struct AcceptArgs {
    Met met;
    std::string text;
    std::optional<std::string> name;
    bool connects = true;
    bool introductions = true;
    bool in_person = true;
    std::optional<std::array<std::uint8_t, 32>> for_whom;
};

// What the checks need of this device.
struct Here {
    std::optional<std::array<std::uint8_t, 32>> me;
    bool helper = false;  // the recovery helper or a guardian persona
    std::function<bool(const std::array<std::uint8_t, 32>&)> refused;
};

// The invitation to dial, with the recovery target that applies.
struct Checked {
    Invitation invitation;
    std::array<std::uint8_t, 32> me{};
    bool connects = true;
    bool introductions = true;
    // A recovery invitation on the main instance: the guardian persona of
    // the person it names takes it up, when this device guards them.
    bool for_guardian = false;
};

// A recovery invitation on the main instance is marked for the guardians.
std::expected<Checked, AcceptFailure> check_invitation(const AcceptArgs& args, const Here& here);

}  // namespace velkarond::contacts
