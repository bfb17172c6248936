/*
 * Turns status numbers and client errors into the words people see, with a message that was
 * carried along taking precedence over the fixed name of its status.
 */
#include "interface/typed/failed.hpp"

namespace velkaron_interface::typed {

std::optional<std::string_view> status_name(std::uint64_t status) {
    switch (status) {
        case STATUS_OK:
            return "ok";
        case STATUS_FAILED:
            return "failed";
        case STATUS_MALFORMED:
            return "malformed";
        case STATUS_UNKNOWN:
            return "unknown request";
        case STATUS_TOO_LARGE:
            return "too large";
        case STATUS_NEEDS_WORDS:
            return "needs words";
        case STATUS_NEEDS_FOR:
            return "needs for";
        default:
            return std::nullopt;
    }
}

std::string Failed::text() const {
    if (!message.empty()) return message;
    // A status such as 7 has no name, so with an empty message it reads "failed", just like status
    // 1.
    return std::string(status_name(status).value_or("failed"));
}

std::string Unreadable::message() const {
    return "could not read the service's reply: " + text;
}

}  // namespace velkaron_interface::typed
