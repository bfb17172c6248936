/*
 * Works out whether this device is a host for its own person and which changes would make it one.
 * own_grant, own_nodes and hosts keep the handle from hub.core() until they return and write
 * nothing. own_nodes only plans ops, so its caller has to write them to the space whose id is
 * returned beside them.
 */
#include "velkarond/host/own.hpp"

#include "space/account.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::host {

namespace account = velkaron_space::account;

namespace {

bool has_service(const Grant& grant, std::uint64_t service) {
    return std::ranges::find(grant.services, service) != grant.services.end();
}

}  // namespace

std::optional<Grant> own_grant(daemon::Daemon& hub) {
    const core::Id me = hub.keys->signing->public_key();
    auto core = hub.core();
    for (auto& host : core->own_hosts()) {
        if (host.host_key == me) return std::move(host.grant);
    }
    return std::nullopt;
}

std::expected<std::pair<core::Id, std::vector<core::SpaceOp>>, Error> own_nodes(
    daemon::Daemon& hub, bool hosting, const std::vector<Endpoint>& endpoints) {
    const core::Id me = hub.keys->signing->public_key();
    auto core = hub.core();
    const core::Holder* holder = core->account();
    if (!holder) return std::unexpected(Error("the account space is not here yet; try again shortly"));
    if (!holder->space) return std::unexpected(Error("the account space is not open yet"));
    const auto& state = holder->space->state();
    std::vector<core::SpaceOp> ops;
    for (const auto& node : account::hosts(state)) {
        // A grant that does not open, or that another device signed, gets no delete op here.
        const auto grant = Grant::open(node.grant);
        if (grant && grant->signer == me) ops.push_back(core::SpaceOp::delete_(node.node));
    }
    std::vector<velkaron_encoding::value::Record> records;
    records.reserve(endpoints.size());
    for (const auto& e : endpoints) records.push_back(e.record());
    // These ops follow the deletes, so grants signed here earlier go before the new state is set.
    // One flag fills three parameters, so the roles switch on or off together.
    for (auto& op : account::own_host_ops(state, me, hosting, hosting, records, hosting)) ops.push_back(std::move(op));
    return std::pair{holder->id, std::move(ops)};
}

std::expected<std::vector<velkaron_interface::table::Host>, Error> hosts(daemon::Daemon& hub) {
    auto core = hub.core();
    if (!core->identity) return std::unexpected(Error("this device does not belong to anyone"));
    const auto state = core->identity->log.state();
    const core::Id me = core->identity->log.id();
    const auto names = core->device_names();
    std::vector<velkaron_interface::table::Host> rows;
    for (const auto& host : core->own_hosts()) {
        if (!has_service(host.grant, 6) || host.grant.hosted_id != me) continue;
        // A grant can still be listed after its device lost its power in the identity, so the
        // current log state is asked too.
        if (state->power(host.host_key) == 0) continue;
        velkaron_interface::table::Host row;
        for (const auto& e : host.grant.endpoints) row.addresses.push_back(e.to_string());
        const auto named = names.find(host.host_key);
        row.name = named != names.end() && !named->second.empty() ? named->second : daemon::short_device(host.host_key);
        // A restoring device dials with the X25519 form, so the signing key in host_key would not
        // work on the sheet.
        row.key = host.grant.key.x25519();
        rows.push_back(std::move(row));
    }
    return rows;
}

std::uint16_t listening_port(const daemon::Daemon& hub) {
    const auto& udp = hub.endpoint.udp_addr();
    return udp ? udp->port : 0;
}

}  // namespace velkarond::host
