/*
 * Names the current network by its router's hardware address and ties that address to the user's
 * marks in the account space. router_now takes the gateway from the route table, then looks it up
 * in the neighbour table, through netlink or from the /proc text when netlink is not available.
 * current joins the address with its mark, and network shapes the two into the interface's reply.
 * Account changes follow one order: compute the ops while the core handle is held, let it go,
 * write and push, then call changed to bring the background work in line.
 */
#include "velkarond/environment/networks.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/netlink.hpp"
#include "velkarond/environment/keeper.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/environment/portmap.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/settings.hpp"

namespace velkarond::networks {

namespace {

using velkaron_space::state::Node;
using velkaron_space::state::ROOT;
using velkaron_space::state::State;
namespace netlink = velkaron_platform::netlink;

// Nodes of this kind directly under ROOT describe one network: field 1 holds the router's address,
// field 2 is 1 when the network is the user's, field 3 holds its name.
constexpr std::uint64_t network_kind = 15;

std::uint32_t as_u32(const Ipv4& a) {
    return std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
}
Ipv4 from_u32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
std::uint32_t mask_of(std::uint8_t prefix) {
    // Prefix 0 is taken apart because shifting a 32-bit value by 32 is undefined. Prefix 24 gives
    // 0xFFFFFF00. Callers must keep the prefix at 32 or below.
    return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

// An unreadable file and an empty one both come back as an empty string, so callers treat empty
// text as no table.
std::string file_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), {}};
}

// The views point into the line, so they last only as long as its text. Runs of blanks count as
// one separator, and a trailing carriage return is dropped.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
        if (at > start) out.push_back(line.substr(start, at - start));
    }
    return out;
}

template <class F>
void each_line(std::string_view text, F&& f) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a newline still reaches the callback.
        if (end == std::string_view::npos) end = text.size();
        f(text.substr(at, end - at));
        at = end + 1;
    }
}

std::optional<std::uint32_t> hex32(std::string_view s) {
    if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
    // Eight digits at most, counted after the prefix, keep the value within 32 bits.
    if (s.empty() || s.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    // The whole text must be digits: "1g" stops early and is refused.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Eight hex digits of a little-endian word: the address in network order.
std::optional<Ipv4> le_address(std::string_view s) {
    if (s.size() != 8) return std::nullopt;
    const auto v = hex32(s);
    if (!v) return std::nullopt;
    // The lowest byte is the first octet: "0101A8C0" reads as 0x0101A8C0 and gives 192.168.1.1.
    return Ipv4{std::uint8_t(*v), std::uint8_t(*v >> 8), std::uint8_t(*v >> 16), std::uint8_t(*v >> 24)};
}

std::optional<Ipv4> ipv4_text(std::string_view s) {
    std::error_code ec;
    const auto a = asio::ip::make_address_v4(std::string(s), ec);
    if (ec) return std::nullopt;
    return a.to_bytes();
}

// The text tables, read only when no netlink socket opens.
std::optional<Ipv4> text_gateway() {
    const auto text = file_text("/proc/net/route");
    if (text.empty()) return std::nullopt;
    return portmap::default_gateway(text);
}

bool is_network_of(const Node& node, const Mac& mac) {
    if (!node.kind.is(network_kind) || node.deleted) return false;
    const auto* v = node.field(1);
    if (!v || !v->as_bytes()) return false;
    // The comparison covers the length too, so a stored value that is not six bytes long never
    // matches.
    return std::ranges::equal(*v->as_bytes(), mac);
}

// The pointers lead into the state, so they must not outlive the caller's hold on it.
std::vector<const Node*> networks_of(const State& state, const Mac& mac) {
    std::vector<const Node*> out;
    for (const Node* node : state.children(ROOT))
        if (is_network_of(*node, mac)) out.push_back(node);
    return out;
}

spdlog::logger& log() { return logger("velkarond::networks"); }

}  // namespace

// ---- tables ----

namespace system {

std::optional<std::vector<Route>> routes() {
    auto rows = netlink::routes();
    if (!rows) return std::nullopt;
    std::vector<Route> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
        Route route;
        route.destination = r.destination;
        route.metric = r.metric;
        route.prefix_len = r.prefix_len;
        route.has_gateway = r.gateway && *r.gateway != Ipv4{};
        if (route.has_gateway) route.next_hop = *r.gateway;
        out.push_back(route);
    }
    return out;
}

std::optional<std::vector<NeighbourEntry>> neighbours() {
    auto rows = netlink::neighbours();
    if (!rows) return std::nullopt;
    std::vector<NeighbourEntry> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back({r.address, r.hardware});
    return out;
}

}  // namespace system

std::optional<Ipv4> default_route(const std::vector<Route>& routes) {
    const Route* best = nullptr;
    for (const auto& r : routes) {
        if (r.prefix_len != 0 || !r.has_gateway) continue;
        // The strict comparison keeps the earlier route on equal metrics.
        if (!best || r.metric < best->metric) best = &r;
    }
    if (!best) return std::nullopt;
    return best->next_hop;
}

// The text table stands in only when netlink is not available. A netlink read that fails gives
// none and does not fall back.
std::optional<Ipv4> gateway_ip() {
    if (!netlink::available()) return text_gateway();
    const auto routes = system::routes();
    if (!routes) return std::nullopt;
    return default_route(*routes);
}

std::optional<TestRouter> test_router(const Env& env) {
    const auto raw = env.var("VELKARON_TEST_ROUTER_MAC");
    if (!raw) return std::nullopt;
    const auto text = env.text("VELKARON_TEST_ROUTER_MAC");
    // A variable that is set but does not parse still yields a TestRouter, with an empty mac, so
    // router_now can tell it from one that is not set.
    return TestRouter{text ? parse_router(*text) : std::nullopt};
}

std::optional<Mac> router_in(const std::optional<Ipv4>& gateway,
                             const std::optional<std::vector<NeighbourEntry>>& neighbours) {
    if (!gateway || !neighbours) return std::nullopt;
    for (const auto& n : *neighbours)
        if (n.ip == *gateway) return n.mac;
    return std::nullopt;
}

std::optional<Mac> router_now(const Env& env) {
    // An override that does not read ends here with no router; the real network is not consulted.
    if (auto t = test_router(env)) return t->mac;
    const auto gateway = gateway_ip();
    if (!gateway) return std::nullopt;
    if (!netlink::available()) return arp_lookup(file_text("/proc/net/arp"), *gateway);
    return router_in(gateway, system::neighbours());
}

std::optional<Mac> parse_router(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    Mac out{};
    std::size_t part = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = text.find_first_of(":-", at);
        const std::string_view piece = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
        // The check on part comes before the write below, so a seventh piece cannot run past the
        // array. Empty pieces fail, which also refuses empty text and a trailing separator, while
        // one-digit pieces such as "a" pass.
        if (part == 6 || piece.empty() || piece.size() > 2) return std::nullopt;
        unsigned v = 0;
        const auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v, 16);
        if (ec != std::errc{} || p != piece.data() + piece.size() || v > 255) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(v);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    if (part != 6) return std::nullopt;
    return out;
}

std::string router_text(const Mac& mac) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i) out += ':';
        out += digits[mac[i] >> 4];
        out += digits[mac[i] & 15];
    }
    return out;
}

std::vector<Subnet> subnets_of(const std::vector<Route>& routes) {
    std::vector<Subnet> out;
    for (const auto& r : routes) {
        // Prefix 0 would cover every address and 32 is a single host, so neither describes a
        // subnet to search. The multicast range 224 to 239 is dropped next.
        if (r.has_gateway || r.prefix_len < 1 || r.prefix_len > 31) continue;
        if (r.destination[0] >= 224 && r.destination[0] <= 239) continue;
        const std::uint32_t mask = mask_of(r.prefix_len);
        out.push_back({from_u32(as_u32(r.destination) & mask), from_u32(mask)});
    }
    return out;
}

std::optional<std::vector<Subnet>> link_subnets() {
    if (!netlink::available()) {
        const auto text = file_text("/proc/net/route");
        if (text.empty()) return std::nullopt;
        return on_link_subnets(text);
    }
    const auto routes = system::routes();
    if (!routes) return std::nullopt;
    return subnets_of(*routes);
}

// Lists the host addresses to probe around the device's own, in ascending order and without its
// own. The narrowest listed subnet containing it decides the range.
std::vector<Ipv4> sweep_range(const Ipv4& own, const std::vector<Subnet>& subnets) {
    const std::uint32_t a = as_u32(own);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> best;  // network, mask
    int best_prefix = -1;
    for (const auto& s : subnets) {
        const std::uint32_t mask = as_u32(s.mask);
        const int prefix = std::popcount(mask);
        // Rebuilding the mask from its bit count refuses masks with gaps, such as 255.0.255.0.
        // Prefixes under 23 are skipped to bound the sweep: a /23 spans at most 510 hosts.
        if (mask != mask_of(static_cast<std::uint8_t>(prefix)) || prefix < 23) continue;
        const std::uint32_t network = as_u32(s.network);
        if ((a & mask) != network) continue;
        // On equal prefixes the later subnet wins.
        if (prefix >= best_prefix) {
            best_prefix = prefix;
            best = {network, mask};
        }
    }
    if (!best) best = {a & 0xFFFFFF00u, 0xFFFFFF00u};
    const std::uint32_t host = ~best->second;
    std::vector<Ipv4> out;
    // Starting at 1 and stopping before host leaves out the network and broadcast addresses. For a
    // /24 host is 255; for a /31 it is 1, so the list is empty.
    for (std::uint32_t i = 1; i < host; ++i) {
        const std::uint32_t ip = best->first + i;
        if (ip != a) out.push_back(from_u32(ip));
    }
    return out;
}

bool on_local_link_in(const asio::ip::address& address,
                      const std::optional<std::vector<Subnet>>& subnets, const Env& env) {
    if (!address.is_v4()) return false;
    const auto ip = address.to_v4().to_bytes();
    // Loopback counts as local only when the test interface variable itself names a 127.x address.
    if (ip[0] == 127) {
        const auto iface = env.text("VELKARON_TEST_MDNS_INTERFACE");
        const auto parsed = iface ? ipv4_text(*iface) : std::nullopt;
        return parsed && (*parsed)[0] == 127;
    }
    if (ip[0] == 169 && ip[1] == 254) return true;
    // Known subnets decide alone, so a private address outside them is not local. The private
    // ranges below serve only when the table is unreadable or empty.
    if (subnets && !subnets->empty()) {
        const std::uint32_t a = as_u32(ip);
        return std::ranges::any_of(*subnets, [&](const Subnet& s) {
            return (a & as_u32(s.mask)) == as_u32(s.network);
        });
    }
    // Masking the second octet with 0xF0 covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0
    // is 32.
    return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

bool on_local_link(const asio::ip::address& address, const Env& env) {
    if (!address.is_v4()) return false;
    return on_local_link_in(address, link_subnets(), env);
}

std::optional<Mac> arp_lookup(std::string_view text, const Ipv4& ip) {
    std::optional<Mac> found;
    each_line(text, [&](std::string_view line) {
        if (found) return;
        const auto w = words(line);
        if (w.size() < 4) return;
        // The table's heading line drops out here, as its first word is no address.
        const auto address = ipv4_text(w[0]);
        if (!address || *address != ip) return;
        const auto flags = hex32(w[2]);
        // Bit 0x2 marks a completed entry; without it the kernel has no resolved hardware address
        // to offer.
        if (!flags || (*flags & 0x2) == 0) return;
        found = parse_router(w[3]);
    });
    return found;
}

std::vector<Subnet> on_link_subnets(std::string_view text) {
    std::vector<Subnet> out;
    bool first = true;
    each_line(text, [&](std::string_view line) {
        // The first line holds the column names.
        if (first) {
            first = false;
            return;
        }
        const auto w = words(line);
        // Columns 1, 2 and 7 are destination, gateway and mask. A zero gateway means on-link, and
        // a zero destination is the default route, which names no subnet.
        if (w.size() < 8 || w[2] != "00000000" || w[1] == "00000000") return;
        const auto destination = le_address(w[1]);
        const auto mask = le_address(w[7]);
        if (!destination || !mask) return;
        const std::uint32_t m = as_u32(*mask);
        out.push_back({from_u32(as_u32(*destination) & m), *mask});
    });
    return out;
}

// ---- account ----

bool account_allows(const State& account) { return settings::on(account, settings::ask_routers_key); }

std::vector<core::SpaceOp> mark_ops(const State& account, const Mac& mac, bool mine,
                                    const std::optional<std::string>& name) {
    using velkaron_encoding::value::Value;
    std::vector<core::SpaceOp> out;
    // The same router can have several nodes, and all of them get the new mark so that they agree.
    // A missing name leaves the stored one untouched.
    for (const Node* node : networks_of(account, mac)) {
        out.push_back(core::SpaceOp::set(node->id, 2, Value(std::uint64_t(mine))));
        if (name) out.push_back(core::SpaceOp::set(node->id, 3, Value(std::string_view(*name))));
    }
    if (!out.empty()) return out;
    // A node is created only when none matched, which keeps repeated marking from piling up
    // duplicates.
    auto fields = velkaron_encoding::value::Record().with(1, mac).with(2, std::uint64_t(mine));
    if (name) fields = std::move(fields).with(3, std::string_view(*name));
    out.push_back(core::SpaceOp::create(velkaron_space::entry::NodeKind::uint(network_kind), ROOT,
                                        router_text(mac), std::move(fields)));
    return out;
}

Mark marked(const State& account, const Mac& mac) {
    const auto nodes = networks_of(account, mac);
    Mark mark;
    if (nodes.empty()) return mark;
    // With duplicates only the first node is read.
    const Node& node = *nodes.front();
    mark.known = true;
    const auto values = node.values(2);
    // Field 2 may hold several values, and the network is the user's only if each is 1: values 1
    // and 0 give false. The emptiness test is needed because all_of holds for an empty list.
    mark.mine = !values.empty() && std::ranges::all_of(values, [](const auto& fv) {
        return fv.value && fv.value->as_int() && fv.value->as_int()->get() == 1;
    });
    // Of several text values the last one stays.
    for (const auto& fv : node.values(3))
        if (fv.value && fv.value->as_text()) mark.name = std::string(*fv.value->as_text());
    return mark;
}

// The pointer leads into the held space, so it must not be used once the core handle is gone.
std::expected<const State*, Error> account_state(const core::Core& core) {
    const core::Holder* holder = core.account();
    if (!holder) return std::unexpected(Error("the account space is not here yet"));
    if (!holder->space) return std::unexpected(Error("the account space is not open yet"));
    return &holder->space->state();
}

bool routers_on(daemon::Daemon& hub) {
    // The device's own switch can only narrow the answer: off here means off, whatever the account
    // says.
    if (!hub.config()->port_mapping) return false;
    auto core = hub.core();
    const auto state = account_state(*core);
    // Until the account can be read, asking counts as on.
    if (!state) return true;
    return account_allows(**state);
}

std::expected<void, Error> set_routers(daemon::Daemon& hub, bool on, bool here_only) {
    if (here_only) {
        bool before = false;
        {
            auto config = hub.config();
            before = config->port_mapping;
            config->port_mapping = on;
        }
        // The block above has ended the config handle before the save begins.
        if (auto saved = hub.save_config(); !saved) {
            // The refusal changes nothing: the setting in memory goes back too.
            hub.config()->port_mapping = before;
            return saved;
        }
        changed(hub);
        return {};
    }
    core::Id account{};
    std::vector<core::SpaceOp> ops;
    {
        auto core = hub.core();
        const auto state = account_state(*core);
        if (!state) return std::unexpected(state.error());
        // The ops and the account id are taken out by value, since the state pointer ends with
        // this block.
        ops = settings::set_ops(**state, settings::ask_routers_key, on);
        account = *core->account_id();
    }
    if (auto written = hub.write_and_push(account, std::move(ops)); !written)
        return std::unexpected(written.error());
    // Switching on for the account also lifts this device's own switch, which would otherwise
    // still hold asking off. Switching off leaves the local switch alone.
    if (on && !hub.config()->port_mapping) {
        hub.config()->port_mapping = true;
        if (auto saved = hub.save_config(); !saved) {
            // The account write has already succeeded, so the change is announced even though the
            // failed save is returned.
            changed(hub);
            return saved;
        }
    }
    changed(hub);
    return {};
}

std::expected<velkaron_interface::table::Network, Error> mark(daemon::Daemon& hub, bool mine,
                                                             std::optional<std::string> name) {
    const auto router = router_now(hub.environment.surroundings.env);
    if (!router) return std::unexpected(Error("this device cannot tell which network it is on: it sees no router"));
    if (name) {
        auto& n = *name;
        const auto first = n.find_first_not_of(" \t\r\n\v\f");
        if (first == std::string::npos) {
            // A name of blanks alone becomes no name, so mark_ops keeps the one already stored.
            name.reset();
        } else {
            n = n.substr(first, n.find_last_not_of(" \t\r\n\v\f") - first + 1);
        }
    }
    core::Id account{};
    std::vector<core::SpaceOp> ops;
    {
        auto core = hub.core();
        const auto state = account_state(*core);
        if (!state) return std::unexpected(state.error());
        ops = mark_ops(**state, *router, mine, name);
        account = *core->account_id();
    }
    if (auto written = hub.write_and_push(account, std::move(ops)); !written)
        return std::unexpected(written.error());
    changed(hub);
    // The core handle was let go above, because network takes it again to read back the result.
    return network(hub);
}

std::optional<Current> current(daemon::Daemon& hub) {
    // The router is looked up before the core handle is taken, so the handle is not held during
    // the kernel reads.
    const auto router = router_now(hub.environment.surroundings.env);
    if (!router) return std::nullopt;
    Current out{*router, {}};
    auto core = hub.core();
    // If the account cannot be read, the router is still returned and its mark stays unknown.
    if (const auto state = account_state(*core)) out.mark = marked(**state, *router);
    return out;
}

bool on_mine(daemon::Daemon& hub) {
    const auto c = current(hub);
    return c && c->mark.mine;
}

velkaron_interface::table::Network network(daemon::Daemon& hub) {
    velkaron_interface::table::Network out{};
    out.routers = routers_on(hub);
    const auto c = current(hub);
    // Without a router only the routers switch is filled in.
    if (!c) return out;
    out.answered = c->mark.known;
    // The user is asked about a network only while asking routers is on and no mark exists for it.
    out.ask = out.routers && !c->mark.known;
    out.known = true;
    out.mine = c->mark.mine;
    out.name = c->mark.name;
    out.router = router_text(c->router);
    return out;
}

// With asking on, the keeper is started. With it off, a keeper still running is left to notice the
// change itself, and the outside pass starts only when there is none. The counter is raised in
// each case.
void changed(daemon::Daemon& hub) {
    if (routers_on(hub)) {
        portmap::start_keeper(hub);
    } else if (!portmap::keeper_running(hub)) {
        outside::start_tick(hub);
    }
    hub.bump();
    log().debug("network settings changed");
}

}  // namespace velkarond::networks
