#include "platform/netlink.hpp"

#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/tests/netlink_namespace.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace velkaron_platform::netlink;

// ---- building reply bytes ----

void put(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
    out.resize(NLMSG_ALIGN(out.size()), 0);
}

void attr(std::vector<std::uint8_t>& body, std::uint16_t type, const void* p, std::size_t n) {
    rtattr a{};
    a.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(n));
    a.rta_type = type;
    const std::size_t at = body.size();
    body.resize(at + RTA_SPACE(n), 0);
    std::memcpy(body.data() + at, &a, sizeof a);
    std::memcpy(body.data() + at + RTA_LENGTH(0), p, n);
}

std::vector<std::uint8_t> message(std::uint16_t type, const std::vector<std::uint8_t>& body) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
    h.nlmsg_type = type;
    std::vector<std::uint8_t> out;
    put(out, &h, sizeof h);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(NLMSG_ALIGN(out.size()), 0);
    return out;
}

struct RouteSpec {
    std::uint8_t family = AF_INET, dst_len = 0, table = RT_TABLE_MAIN, type = RTN_UNICAST;
    std::optional<Ipv4> dst{}, gateway{};
    std::optional<std::uint32_t> metric{}, oif{};
};

std::vector<std::uint8_t> route_message(const RouteSpec& s) {
    rtmsg m{};
    m.rtm_family = s.family;
    m.rtm_dst_len = s.dst_len;
    m.rtm_table = s.table;
    m.rtm_type = s.type;
    std::vector<std::uint8_t> body;
    put(body, &m, sizeof m);
    if (s.dst) attr(body, RTA_DST, s.dst->data(), 4);
    if (s.gateway) attr(body, RTA_GATEWAY, s.gateway->data(), 4);
    if (s.metric) attr(body, RTA_PRIORITY, &*s.metric, 4);
    if (s.oif) attr(body, RTA_OIF, &*s.oif, 4);
    return message(RTM_NEWROUTE, body);
}

std::vector<std::uint8_t> neigh_message(std::uint16_t state, Ipv4 ip, std::vector<std::uint8_t> hw,
                                        std::uint8_t family = AF_INET) {
    ndmsg m{};
    m.ndm_family = family;
    m.ndm_state = state;
    std::vector<std::uint8_t> body;
    put(body, &m, sizeof m);
    attr(body, NDA_DST, ip.data(), 4);
    attr(body, NDA_LLADDR, hw.data(), hw.size());
    return message(RTM_NEWNEIGH, body);
}

std::vector<std::uint8_t> done() { return message(NLMSG_DONE, std::vector<std::uint8_t>(4, 0)); }

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(NetlinkReplies, RouteRowsKeptAndLeftOut) {
    const auto bytes = joined({
        route_message({.dst_len = 0, .gateway = Ipv4{10, 0, 0, 1}, .metric = 25, .oif = 2}),
        route_message({.dst_len = 24, .dst = Ipv4{10, 0, 0, 0}, .oif = 2}),
        route_message({.dst_len = 8, .table = RT_TABLE_LOCAL, .dst = Ipv4{127, 0, 0, 0}}),
        route_message({.dst_len = 16, .type = RTN_BLACKHOLE, .dst = Ipv4{10, 1, 0, 0}}),
        route_message({.family = AF_INET6}),
        route_message({.dst_len = 8, .dst = Ipv4{127, 0, 0, 0}, .oif = 1}),
        done(),
        route_message({.dst_len = 32, .dst = Ipv4{1, 2, 3, 4}}),  // after the end: unread
    });
    std::vector<RouteRow> rows;
    const auto parsed = read_routes(bytes, rows, [](std::uint32_t i) { return i == 1; });
    EXPECT_TRUE(parsed.done);
    EXPECT_FALSE(parsed.error);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (RouteRow{{}, 0, Ipv4{10, 0, 0, 1}, 25, 2}));
    EXPECT_EQ(rows[1], (RouteRow{{10, 0, 0, 0}, 24, std::nullopt, 0, 2}));
}

TEST(NetlinkReplies, NeighbourStatesAndAddresses) {
    const std::vector<std::uint8_t> mac{2, 0, 0, 0, 0, 9};
    const auto bytes = joined({
        neigh_message(NUD_REACHABLE, {10, 0, 0, 1}, mac),
        neigh_message(NUD_STALE, {10, 0, 0, 2}, mac),
        neigh_message(NUD_DELAY, {10, 0, 0, 3}, mac),
        neigh_message(NUD_PROBE, {10, 0, 0, 4}, mac),
        neigh_message(NUD_PERMANENT, {10, 0, 0, 5}, mac),
        neigh_message(NUD_INCOMPLETE, {10, 0, 0, 6}, mac),
        neigh_message(NUD_FAILED, {10, 0, 0, 7}, mac),
        neigh_message(NUD_REACHABLE, {10, 0, 0, 8}, {0, 0, 0, 0, 0, 0}),
        neigh_message(NUD_REACHABLE, {10, 0, 0, 9}, {1, 2, 3, 4, 5, 6, 7, 8}),
        neigh_message(NUD_REACHABLE, {10, 0, 0, 10}, mac, AF_INET6),
        done(),
    });
    std::vector<NeighbourRow> rows;
    const auto parsed = read_neighbours(bytes, rows);
    EXPECT_TRUE(parsed.done);
    ASSERT_EQ(rows.size(), 5u);
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(rows[i].address, (Ipv4{10, 0, 0, std::uint8_t(i + 1)}));
}

TEST(NetlinkReplies, ErrorsAndBrokenLengths) {
    std::vector<RouteRow> rows;
    std::vector<std::uint8_t> err_body(sizeof(nlmsgerr), 0);
    const int code = -EPERM;
    std::memcpy(err_body.data(), &code, sizeof code);
    EXPECT_EQ(read_routes(message(NLMSG_ERROR, err_body), rows).error,
              std::error_code(EPERM, std::system_category()));
    // Codes no kernel sends (positive, or one whose negation overflows) are
    // a broken answer, not an errno.
    for (const int odd : {EPERM, std::numeric_limits<int>::min()}) {
        std::memcpy(err_body.data(), &odd, sizeof odd);
        const auto error = read_routes(message(NLMSG_ERROR, err_body), rows).error;
        EXPECT_TRUE(error);
        EXPECT_NE(error, std::error_code(EPERM, std::system_category()));
    }

    auto bad = route_message({.dst_len = 0, .gateway = Ipv4{10, 0, 0, 1}});
    bad[0] = 0xff;  // a length past the buffer
    EXPECT_TRUE(read_routes(bad, rows).error);
    auto bad_attr = route_message({.dst_len = 0, .gateway = Ipv4{10, 0, 0, 1}});
    bad_attr[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg))] = 2;  // rta_len below its header
    EXPECT_TRUE(read_routes(bad_attr, rows).error);
    EXPECT_TRUE(rows.empty());
    // A part of a header at the end is not a message.
    EXPECT_FALSE(read_routes(std::vector<std::uint8_t>(7, 0), rows).error);
}

// ---- the kernel's tables, in a namespace of the test's own ----

std::size_t lines(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(NetlinkTables, MatchWhatIpShowsInANamespace) {
    const auto result = in_namespace([]() -> std::string {
        const char* setup =
            "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && "
            "ip link set v1 up && ip addr add 10.9.0.2/24 dev v0 && "
            "ip route add default via 10.9.0.1 dev v0 metric 30 && "
            "ip route add default via 10.9.0.3 dev v0 metric 10 && "
            "ip route add 10.20.0.0/16 via 10.9.0.7 dev v0 && "
            "ip neigh add 10.9.0.1 lladdr 02:00:00:00:00:01 dev v0 nud permanent && "
            "ip neigh add 10.9.0.5 lladdr 02:00:00:00:00:05 dev v0 nud stale";
        if (::system(setup) != 0) return "setup failed: " + run_command(setup);
        std::ostringstream errors;
        auto r = routes();
        if (!r) return "routes: " + r.error().message();
        const std::vector<RouteRow> want_routes = {
            {{}, 0, Ipv4{10, 9, 0, 3}, 10, r->empty() ? 0u : (*r)[0].interface},
            {{}, 0, Ipv4{10, 9, 0, 1}, 30, r->empty() ? 0u : (*r)[0].interface},
            {{10, 9, 0, 0}, 24, std::nullopt, 0, r->empty() ? 0u : (*r)[0].interface},
            {{10, 20, 0, 0}, 16, Ipv4{10, 9, 0, 7}, 0, r->empty() ? 0u : (*r)[0].interface},
        };
        if (*r != want_routes) errors << "routes differ from the table set up; ";
        if (r->size() != lines(run_command("ip -4 route show table main")))
            errors << "routes: " << r->size() << " rows, ip shows " << run_command("ip -4 route");
        auto n = neighbours();
        if (!n) return "neighbours: " + n.error().message();
        const std::vector<NeighbourRow> want_neigh = {{{10, 9, 0, 1}, {2, 0, 0, 0, 0, 1}},
                                                     {{10, 9, 0, 5}, {2, 0, 0, 0, 0, 5}}};
        auto sorted = *n;
        std::sort(sorted.begin(), sorted.end(),
                  [](const NeighbourRow& a, const NeighbourRow& b) { return a.address < b.address; });
        if (sorted != want_neigh) errors << "neighbours differ; ";
        if (n->size() != lines(run_command("ip -4 neigh show")))
            errors << "neighbours: " << n->size() << " rows, ip shows " << run_command("ip -4 neigh");
        return errors.str();
    });
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

TEST(NetlinkTables, AvailableHere) {
    if (!available()) GTEST_SKIP() << "no netlink socket here";
    EXPECT_TRUE(routes().has_value());
    EXPECT_TRUE(neighbours().has_value());
}

// The notices of a change are read when asked, once each, and a lookup
// that asks finds every change made since: an address, a route, a link.
TEST(NetlinkChanges, EachChangeIsToldOnceWhenAsked) {
    const auto result = in_namespace([]() -> std::string {
        // No IPv6: its addresses come by themselves a while after a link
        // is up, and would be told at any step.
        if (!write_text("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1") ||
            !write_text("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1"))
            return "cannot turn IPv6 off";
        auto changes = Changes::open();
        if (!changes) return "cannot join the notices";
        std::ostringstream errors;
        const auto step = [&](const char* what, const std::string& command) {
            if (changes->moved()) errors << "moved before " << what << "; ";
            if (::system(command.c_str()) != 0) {
                errors << what << " failed: " << run_command(command);
                return;
            }
            // The kernel queues its notice before the command returns.
            if (!changes->moved()) errors << what << " not told; ";
            if (changes->moved()) errors << what << " told twice; ";
        };
        step("a link up", "ip link set lo up");
        step("a link made", "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up");
        step("an address", "ip addr add 10.9.0.2/24 dev v0");
        step("a route", "ip route add 10.20.0.0/16 via 10.9.0.7 dev v0");
        step("a route gone", "ip route del 10.20.0.0/16");
        step("an address gone", "ip addr del 10.9.0.2/24 dev v0");
        if (changes->moved()) errors << "moved with nothing done; ";
        return errors.str();
    });
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

}  // namespace
