/*
 * Answers "hello" from two fixed values, the API constant below and velkarond::version. It reads
 * neither the arguments nor the hub and has no failure branch; co_return alone makes it a
 * coroutine.
 */
#include "velkarond/control/hello.hpp"

#include "velkarond/hub/version.hpp"

namespace velkarond::control::typed {

namespace {

// The interface's level that `hello` announces.
constexpr std::uint64_t API = 4;

}  // namespace

Answer Handler<velkaron_interface::table::HelloArgs>::answer(velkaron_interface::table::HelloArgs,
                                                             const Hub&) {
    velkaron_interface::table::HelloReply reply;
    reply.api = API;
    reply.version = velkarond::version;
    co_return velkaron_interface::typed::reply_body(velkaron_interface::table::HELLO.name, reply);
}

}  // namespace velkarond::control::typed
