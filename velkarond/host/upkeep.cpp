// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/host/upkeep.hpp"

#include "space/account.hpp"
#include "velkarond/host/enable.hpp"
#include "velkarond/host/this_device.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::host {

namespace account = velkaron_space::account;

namespace {

// Needed by both migrate_own_grant and refresh, which ask about services by number.
bool offers(const Grant& grant, std::uint64_t service) {
    return std::ranges::find(grant.services, service) != grant.services.end();
}

}  // namespace

// Collects the operations while it holds the core, then writes them in one call. Without an
// account, its space or a matching grant it succeeds and writes nothing, so running it again after
// a migration is harmless.
asio::awaitable<std::expected<void, Error>> migrate_own_grant(daemon::Daemon& hub) {
    const core::Id me = hub.keys->signing->public_key();
    core::Id account_id{};
    std::vector<core::SpaceOp> ops;
    {
        auto core = hub.core();
        const core::Holder* holder = core->account();
        if (!core->identity || !holder || !holder->space) co_return std::expected<void, Error>{};
        const core::Id person = core->identity->log.id();
        const auto& state = holder->space->state();
        std::optional<Grant> first;
        for (const auto& node : account::hosts(state)) {
            auto grant = Grant::open(node.grant);
            // A grant to itself is signed by this device's key and names the same person as host
            // and as hosted. Grants that do not open, or that belong to another device or person,
            // stay untouched.
            if (!grant || grant->signer != me || grant->host_id != person || grant->hosted_id != person) continue;
            ops.push_back(core::SpaceOp::delete_(node.node));
            // Every matching grant is deleted, but only the first found supplies the endpoints and
            // services of the device node.
            if (!first) first = std::move(grant);
        }
        if (!first) co_return std::expected<void, Error>{};
        std::vector<velkaron_encoding::value::Record> records;
        for (const auto& e : first->endpoints) records.push_back(e.record());
        for (auto& op : account::own_host_ops(state, me, true, offers(*first, 3), records, offers(*first, 6)))
            ops.push_back(std::move(op));
        // Copied out because holder is reached through core, which goes out of scope before the
        // write below.
        account_id = holder->id;
    }
    if (auto written = hub.write_and_push(account_id, std::move(ops)); !written)
        co_return std::unexpected(written.error());
    logger("velkarond::host").info("this device's grant to itself is now what its device node says");
    co_return std::expected<void, Error>{};
}

// Enables the host again at its present endpoints when its own grant lacks service 3. Once the
// grant offers it, later calls return early.
asio::awaitable<std::expected<void, Error>> refresh(daemon::Daemon& hub) {
    if (!hub.config()->host) co_return std::expected<void, Error>{};
    auto grant = own_grant(hub);
    if (!grant || offers(*grant, 3)) co_return std::expected<void, Error>{};
    auto enabled = co_await enable_at(hub, std::move(grant->endpoints));
    if (!enabled) co_return std::unexpected(enabled.error());
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> follow_port(daemon::Daemon& hub) {
    std::optional<std::uint16_t> moved_from;
    {
        auto settings = hub.config();
        moved_from = settings->this_run.moved_from;
        if (!moved_from || !settings->host) co_return std::expected<void, Error>{};
    }
    auto grant = own_grant(hub);
    if (!grant) co_return std::expected<void, Error>{};
    const std::uint16_t port = listening_port(hub);
    std::vector<std::string> left;
    bool changed = false;
    for (auto& e : grant->endpoints) {
        const auto host = e.host();
        if (!host || e.port() != moved_from) continue;
        if (co_await is_this_device(*host)) {
            // An IPv6 host needs its brackets back before a port is added, as in [fd00::1]:40001.
            const std::string shown = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
            if (auto moved = Endpoint::parse(shown + ":" + std::to_string(port))) {
                e = std::move(*moved);
                changed = true;
            }
        } else {
            // The old port on an address that is not this device's, such as a router's public one,
            // cannot be corrected from here, so it is only reported.
            left.push_back(e.to_string());
        }
    }
    // Replaces the list of the previous pass, so entries that no longer apply vanish. It is set
    // before enabling, so it holds even if that fails.
    hub.config()->this_run.left_behind = std::move(left);
    // Without a rewritten endpoint there is nothing to enable again.
    if (!changed) co_return std::expected<void, Error>{};
    auto enabled = co_await enable_at(hub, std::move(grant->endpoints));
    if (!enabled) co_return std::unexpected(enabled.error());
    co_return std::expected<void, Error>{};
}

}  // namespace velkarond::host
