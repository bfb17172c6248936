#pragma once
// The handler of a request: `answer` takes the arguments and the hub and
// gives the encoded success reply or a failure.
//
// Each group of requests declares its specialisations in a header of its
// own, listed in handlers.hpp, and defines them in its own source file.

#include <expected>

#include <asio/awaitable.hpp>

#include "interface/request.hpp"
#include "velkarond/control/typed.hpp"

namespace velkarond::control::typed {

// Declared only: a request row without a handler of its own does not build.
template <class A>
struct Handler;

// What every handler returns.
using Answer = asio::awaitable<std::expected<Bytes, Failure>>;

}  // namespace velkarond::control::typed
