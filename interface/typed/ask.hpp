#pragma once
// The binding of an argument record to its request: `Ask<A>` reads a request's arguments into
// A and writes A as a request message, with the request's name at the top of every path. A
// schema binds each argument type by expanding its request list with VELKARON_REQUEST_ASKS,
// which declares `entry_of(const A*)` beside the type.

#include <expected>
#include <span>

#include "interface/typed/message.hpp"

// One binding per request row: found by argument-dependent lookup on A.
#define VELKARON_DETAIL_REQUEST_ASK(number, name, CONSTANT, paging, Args, Reply) \
    constexpr const ::velkaron_interface::typed::Request& entry_of(const Args*) { return CONSTANT; }
#define VELKARON_REQUEST_ASKS(LIST) LIST(VELKARON_DETAIL_REQUEST_ASK)

namespace velkaron_interface::typed {

template <TypedRecord A>
struct Ask {
    static constexpr const Request& entry() { return entry_of(static_cast<const A*>(nullptr)); }

    // The arguments from a walk the caller opened over the message, before its first key.
    static std::expected<A, Failed> read_args(Walk& w, std::span<const std::uint8_t> message) {
        A args{};
        auto slots = args.slots();
        if (auto r = args_into(w, message, entry().name, A::FIELDS, A::ORDER, slots.data()); !r)
            return std::unexpected(std::move(r.error()));
        return args;
    }
    // The same over a walk of its own.
    static std::expected<A, Failed> read_request(std::span<const std::uint8_t> message) {
        Cursor c(message);
        Walk w = Walk::open(c);
        return read_args(w, message);
    }
    static std::expected<Bytes, Unencodable> encode(const A& args) {
        return request_message(entry(), args);
    }
};

}  // namespace velkaron_interface::typed
