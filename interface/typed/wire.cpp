/*
 * Words the refusal of integers outside the wire's range: a value equal to UINT_LIMIT is already
 * refused, while INT_MIN60 and INT_MAX60 themselves pass.
 */
#include "interface/typed/wire.hpp"

namespace velkaron_interface::typed::detail {

std::optional<std::string> below_limit(std::uint64_t v, const At& at) {
    if (v < UINT_LIMIT) return std::nullopt;
    return at.text() + " should be below 2^60, not " + std::to_string(v);
}

std::optional<std::string> within_limit(std::int64_t v, const At& at) {
    if (v >= INT_MIN60 && v <= INT_MAX60) return std::nullopt;
    return at.text() + " should be within 2^60, not " + std::to_string(v);
}

}  // namespace velkaron_interface::typed::detail
