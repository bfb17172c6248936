// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/pairing.hpp"

#include <utility>

#include "link/carrier.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/pair/pair.hpp"
#include "velkarond/peers/resolved.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;

// The optional device name is applied first, so a refused name or a failed rename ends the request
// before a code is shown. Nothing here takes the new name back if pair::show then fails.
Answer Handler<table::PairShowArgs>::answer(table::PairShowArgs args, const Hub& hub) {
    auto name = device_name_given(args.device);
    if (!name) co_return std::unexpected(std::move(name.error()));
    // The outer layer, tested above, holds the error of a bad name; the inner one is empty when no
    // name was given, which leaves the device's name alone.
    if (*name) {
        if (auto renamed = rename_this_device(*hub, **name); !renamed)
            co_return std::unexpected(std::move(renamed.error()));
    }
    auto shown = co_await pair::show(hub);
    if (!shown) co_return std::unexpected(Failure::of(shown.error()));
    table::PairShowReply reply;
    reply.addrs = std::move(shown->addrs);
    reply.code = std::move(shown->code);
    co_return velkaron_interface::typed::reply_body(table::PAIR_SHOW.name, reply);
}

Answer Handler<table::PairStatusArgs>::answer(table::PairStatusArgs, const Hub& hub) {
    co_return velkaron_interface::typed::reply_body(table::PAIR_STATUS.name, pair::status(*hub));
}

Answer Handler<table::PairTypeArgs>::answer(table::PairTypeArgs args, const Hub& hub) {
    if (!args.code) co_return std::unexpected(Failure("missing argument code"));
    pair::TypeArgs typed;
    typed.code = std::move(*args.code);
    if (args.at) {
        auto found = co_await resolved::lookup(*args.at);
        // A failed lookup and one that finds nothing get the same answer. The empty test also
        // guards front() below; results after the first are ignored.
        if (!found || found->empty())
            co_return std::unexpected(Failure(*args.at + " is not an address (ip:port)"));
        typed.at = velkaron_link::carrier::udp_endpoint(found->front());
    }
    // The name is checked before pair::type_code is awaited, so a bad one ends the request with no
    // device added.
    auto device = device_name_given(args.device);
    if (!device) co_return std::unexpected(std::move(device.error()));
    typed.device = std::move(*device);
    // An absent flag counts as false, so admin has to be asked for explicitly.
    typed.admin = args.admin.value_or(false);
    typed.words = std::move(args.words);
    auto added = co_await pair::type_code(hub, std::move(typed));
    if (!added) co_return std::unexpected(Failure::of(added.error()));
    table::PairTypeReply reply;
    reply.name = std::move(*added);
    co_return velkaron_interface::typed::reply_body(table::PAIR_TYPE.name, reply);
}

}  // namespace velkarond::control::typed
