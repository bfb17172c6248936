#pragma once
// Test settings read from the environment by the network services.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velkarond/hub/env.hpp"

namespace velkarond::net {

// A decimal number with at most one leading "+" that fits in 64 bits; none
// for anything else.
std::optional<std::uint64_t> test_number(std::string_view text);
// The variable read as such a number; none when it is unset or does not read.
std::optional<std::uint64_t> test_setting(const Env& env, const std::string& name);

}  // namespace velkarond::net
