/*
 * Builds errors and wraps steps around them: the code stays as first given while texts gather in
 * front of the cause.
 */
#include "update/error.hpp"

#include <cerrno>

namespace velkaron_update::error {

Error Error::io(std::error_code code) { return Error(code, code.message()); }

Error Error::io(std::error_code code, std::string text) { return Error(code, std::move(text)); }

Error Error::msg(std::string text) { return Error({}, std::move(text)); }

Error Error::context(std::string text) && {
    // Each later step goes in front, so msg("c").context("b").context("a") reads "a: b: c".
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
}

Error Error::context(std::string text) const& { return Error(*this).context(std::move(text)); }

std::string Error::message() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i > 0) out += ": ";
        out += chain_[i];
    }
    return out;
}

// Call it right after the failure, before another call can change errno.
Error last_os_error() { return Error::io({errno, std::system_category()}); }

}  // namespace velkaron_update::error
