#pragma once
// The handlers of "call", "call-start", "call-answer" and "call-end", and
// the two routines they share: the call state shown, and the formats a
// request names.

#include <optional>

#include "velkarond/calls/signal.hpp"
#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

// The call state as the "call" reply shows it.
velkaron_interface::table::CallReply call(daemon::Daemon& hub);

// The formats named by label, else by hash; none when neither is given.
std::expected<std::optional<calls::Formats>, Failure> formats(
    const std::optional<std::vector<Bytes>>& hashes, const std::optional<std::vector<std::string>>& labels);

template <>
struct Handler<velkaron_interface::table::CallArgs> {
    static Answer answer(velkaron_interface::table::CallArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::CallStartArgs> {
    static Answer answer(velkaron_interface::table::CallStartArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::CallAnswerArgs> {
    static Answer answer(velkaron_interface::table::CallAnswerArgs, const Hub&);
};

template <>
struct Handler<velkaron_interface::table::CallEndArgs> {
    static Answer answer(velkaron_interface::table::CallEndArgs, const Hub&);
};

}  // namespace velkarond::control::typed
