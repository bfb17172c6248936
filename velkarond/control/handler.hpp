#pragma once
// The handler of a request: `answer` takes the arguments and the hub and
// gives the encoded success reply or a failure. A request this build does
// not answer yet still reads its arguments, then says so.
//
// Each group of requests declares its specialisations in a header of its
// own, listed in handlers.hpp, and defines them in its own source file.

#include <expected>

#include <asio/awaitable.hpp>

#include "interface/request.hpp"
#include "velkarond/control/typed.hpp"

namespace velkarond::control::typed {

template <class A>
struct Handler {
    using not_yet = void;  // absent from every request's own handler
    static asio::awaitable<std::expected<Bytes, Failure>> answer(A, const Hub&) {
        co_return std::unexpected(not_answered(velkaron_interface::table::Ask<A>::entry()));
    }
};

// What every handler returns.
using Answer = asio::awaitable<std::expected<Bytes, Failure>>;

}  // namespace velkarond::control::typed
