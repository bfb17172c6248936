#pragma once
// Guardian records of the own account space: the guardians nodes, which
// say which contact stands behind each persona of a guardian set, and the
// never settings, which tell every device of a guardian never to confirm a
// decision. Neither reader fails: what does not follow the format is
// passed over.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "space/account.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view NEVER_PREFIX = "guardians: never confirm ";
inline constexpr std::string_view APPLIED_PREFIX = "guardians: applied ";

// One guardian set as a guardians node names it: the decision entry and the
// (guardian contact, persona) pairs in the order they were named.
struct NamedPolicy {
    Key32 decision{};
    std::vector<std::pair<Key32, Key32>> pairs;
    std::optional<std::uint64_t> time;
    bool operator==(const NamedPolicy&) const = default;
};

// The own account space: open here, not held light, of the account kind
// and owned by the own identity alone; null when there is none.
const core::Holder* own_account(const core::Core& core);

// With the core locked by the caller.
std::vector<NamedPolicy> named_policies(const core::Core& core);
// Over an account state, as the core reader gives it.
std::vector<NamedPolicy> named_in(const velkaron_space::account::State& state);

std::set<Key32> nevers(daemon::Daemon& hub);
std::set<Key32> nevers_in(std::span<const velkaron_space::account::Setting> settings);

// "guardians: never confirm " and the decision in 64 lower-case hex digits.
std::string never_key(const Key32& decision);
std::string applied_key(const Key32& decision);

}  // namespace velkarond::guardians
