/*
 * Answers requests about port mapping on the router and about the current network. Both handlers
 * change something only when the deciding argument is present, and otherwise just report; either
 * way the result is copied field by field into the reply type and encoded under the reply's name.
 */
#include "velkarond/control/environment_requests.hpp"

#include <utility>

#include "velkarond/environment/keeper.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace {

namespace table = velkaron_interface::table;

table::RouterReply router_reply(table::Router r) {
    table::RouterReply out;
    out.error = std::move(r.error);
    out.everywhere = r.everywhere;
    out.external = std::move(r.external);
    out.named = std::move(r.named);
    out.network = std::move(r.network);
    out.on = r.on;
    out.protocol = std::move(r.protocol);
    out.seconds_left = r.seconds_left;
    out.this_device = r.this_device;
    return out;
}

table::NetworkReply network_reply(table::Network n) {
    table::NetworkReply out;
    out.answered = n.answered;
    out.ask = n.ask;
    out.known = n.known;
    out.mine = n.mine;
    out.name = std::move(n.name);
    out.router = std::move(n.router);
    out.routers = n.routers;
    return out;
}

}  // namespace

Answer Handler<table::RouterArgs>::answer(table::RouterArgs args, const Hub& hub) {
    // Presence decides, not the value: an explicit false is still a change. An absent this_device
    // counts as false.
    if (args.on) {
        if (auto set = networks::set_routers(*hub, *args.on, args.this_device.value_or(false)); !set)
            co_return std::unexpected(Failure::of(set.error()));
    }
    // Read after the change, so the reply shows the new setting.
    co_return velkaron_interface::typed::reply_body(table::ROUTER_NOW.name, router_reply(portmap::router(*hub)));
}

Answer Handler<table::NetworkArgs>::answer(table::NetworkArgs args, const Hub& hub) {
    table::Network shown;
    // Any answer, yes or no, marks the network; a name sent without one is ignored.
    if (args.mine) {
        auto marked = networks::mark(*hub, *args.mine, std::move(args.name));
        if (!marked) co_return std::unexpected(Failure::of(marked.error()));
        shown = std::move(*marked);
    } else {
        shown = networks::network(*hub);
    }
    co_return velkaron_interface::typed::reply_body(table::NETWORK_NOW.name, network_reply(std::move(shown)));
}

}  // namespace velkarond::control::typed
